set(ZELK_TEST_LIBS zelk_common zelk_db)
