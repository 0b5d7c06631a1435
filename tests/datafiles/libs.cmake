set(ZELK_TEST_LIBS zelk_import zelk_db zelk_codepage)
