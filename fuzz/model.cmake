# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Parsers of the model directory: the weights file and config.json.
add_fuzz_target(fuzz_weights_file ${CMAKE_CURRENT_LIST_DIR}/fuzz_weights_file.cpp weight_store)
add_fuzz_target(fuzz_model_config ${CMAKE_CURRENT_LIST_DIR}/fuzz_model_config.cpp model)
