# The import service's benchmark (included from bench/CMakeLists.txt).
#   build/bin/bench_import_client_data   client data files of growing N into the reference database,
#                                        beside the same calls looped in the database and a lean
#                                        pipelined client (bench/run import)
add_executable(bench_import_client_data ${CMAKE_CURRENT_LIST_DIR}/import/bench_client_data.cpp)
target_include_directories(bench_import_client_data PRIVATE ${CMAKE_SOURCE_DIR}/src
                                                            ${CMAKE_SOURCE_DIR}/tests
                                                            ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(bench_import_client_data PRIVATE zelk_import zelk_db Threads::Threads)
# The whole path (--whole) runs the service itself under the service manager.
target_compile_definitions(bench_import_client_data PRIVATE
  ZELK_BIN_DIR="${CMAKE_BINARY_DIR}/bin" ZELK_TESTSVC="${CMAKE_BINARY_DIR}/tests/service_testsvc")
add_dependencies(bench_import_client_data intavo zelk-sc zelk-reg service_testsvc)
