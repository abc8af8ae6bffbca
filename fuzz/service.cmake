# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
add_fuzz_target(fuzz_request_line ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_request_line.cpp service)
add_fuzz_target(fuzz_request_loop ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_request_loop.cpp service)
