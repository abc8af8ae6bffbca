# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The test surface: the encoder's entry points for tests, benchmarks, fuzz targets and tools (an
# encoder built from weights in memory, the forward pass on any kernel set, the pipeline with a
# tokenizer given as a function) and the tiny models they build. Only those link it; the service
# must not (checked in the top-level CMakeLists.txt).
add_library(encoder_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/encoder_testing.cpp ${CMAKE_CURRENT_LIST_DIR}/kernel_testing.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tiny_model.cpp)
target_link_libraries(encoder_testing PUBLIC embed model model_writer)
