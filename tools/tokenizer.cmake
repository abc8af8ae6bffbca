# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# tokenize: prints the ids the service would embed for JSON-string lines (developer program).
add_executable(tokenize ${CMAKE_CURRENT_LIST_DIR}/tokenize.cpp)
target_link_libraries(tokenize PRIVATE tokenizer)
