# The import service's benchmarks (included from bench/CMakeLists.txt).
#   build/bin/bench_import_client_data   client data and client list files of 10,000 clients into
#                                        the reference database, against COPY of the same rows
add_executable(bench_import_client_data ${CMAKE_CURRENT_LIST_DIR}/import/bench_client_data.cpp)
target_include_directories(bench_import_client_data PRIVATE ${CMAKE_SOURCE_DIR}/src
                                                            ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_import_client_data PRIVATE benchmark::benchmark zelk_import zelk_db
                                                       Threads::Threads)
