set(ZELK_TEST_LIBS zelk_wait)
