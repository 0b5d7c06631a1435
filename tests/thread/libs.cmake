find_package(Qt6 REQUIRED COMPONENTS Core)
set(ZELK_TEST_LIBS zelk_thread zelk_post Qt6::Core)
