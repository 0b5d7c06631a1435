set(ZELK_TEST_LIBS zelk_urgent_http)
