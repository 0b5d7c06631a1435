# The reference-data tests use the data-file fixture (a database of the test's own with the
# service's modules connected to it, the log lines, the call log), built once from its own area.
if(NOT TARGET zelk_test_datafiles_fixture)
  add_library(zelk_test_datafiles_fixture STATIC
              ${CMAKE_CURRENT_LIST_DIR}/../datafiles/datafiles_fixture.cpp)
  target_link_libraries(zelk_test_datafiles_fixture PUBLIC zelk_import zelk_db zelk_codepage
                                                           GTest::gtest)
endif()
set(ZELK_TEST_LIBS zelk_test_datafiles_fixture zelk_import zelk_db zelk_codepage)
