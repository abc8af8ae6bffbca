# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Model loading: the weights file of a full-size model (F32 and F16), with and without huge pages.
add_executable(bench_model_load ${CMAKE_CURRENT_LIST_DIR}/bench_model_load.cpp)
target_link_libraries(bench_model_load PRIVATE model model_writer benchmark::benchmark)
