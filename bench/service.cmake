# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
add_executable(bench_service ${CMAKE_CURRENT_SOURCE_DIR}/bench_service.cpp)
target_link_libraries(bench_service PRIVATE service benchmark::benchmark benchmark::benchmark_main)
