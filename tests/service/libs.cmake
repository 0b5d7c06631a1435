set(ZELK_TEST_LIBS zelk_service zelk_registry)

# The service that the tests install, start and control; built beside the test programs and
# found there by the tests.
add_executable(service_testsvc ${CMAKE_CURRENT_LIST_DIR}/testsvc/testsvc.cpp)
set_target_properties(service_testsvc PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(service_testsvc PRIVATE zelk_service zelk_registry)
# The test programs of this area are made after this file is read; building them builds the
# service they run.
cmake_language(DEFER CALL add_dependencies service_test_service service_testsvc)
