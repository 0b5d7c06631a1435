set(ZELK_TEST_LIBS zelk_service zelk_registry zelk_db)
