# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# encode_text throughput on 5 MiB texts of several kinds (needs the shared tokenizer files).
add_executable(bench_tokenizer ${CMAKE_CURRENT_LIST_DIR}/bench_tokenizer.cpp)
target_link_libraries(bench_tokenizer PRIVATE tokenizer benchmark::benchmark)
target_compile_definitions(bench_tokenizer PRIVATE EMBED_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
