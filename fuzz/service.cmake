add_fuzz_target(fuzz_request_line ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_request_line.cpp service)
add_fuzz_target(fuzz_request_loop ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_request_loop.cpp service)
