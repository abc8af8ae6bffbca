# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
add_fuzz_target(fuzz_tokenizer_file ${CMAKE_CURRENT_LIST_DIR}/fuzz_tokenizer_file.cpp tokenizer)
add_fuzz_target(fuzz_encode_text ${CMAKE_CURRENT_LIST_DIR}/fuzz_encode_text.cpp tokenizer)
target_compile_definitions(fuzz_encode_text PRIVATE EMBED_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
