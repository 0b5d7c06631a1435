set(ZELK_TEST_LIBS zelk_store zelk_posixfile)
