set(ZELK_TEST_LIBS zelk_export_units zelk_db)
