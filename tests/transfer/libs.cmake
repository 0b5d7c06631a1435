set(ZELK_TEST_LIBS zelk_transfer zelk_import)
