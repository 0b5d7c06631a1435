find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
set(ZELK_TEST_LIBS tunlet_core Qt6::Widgets Qt6::Test)

# The services test installs the service layer's test service under the names of the system's
# services; building that test builds the test service.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_services.cpp)
  cmake_language(DEFER CALL add_dependencies applet_test_services service_testsvc)
endif()
