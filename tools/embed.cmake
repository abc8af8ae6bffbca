# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The encoder's entry points for tests, benchmarks, fuzz targets and tools (an encoder built from
# weights in memory). Only those link it; the service must not (checked in tests/tools).
add_library(encoder_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/encoder_testing.cpp)
target_link_libraries(encoder_testing PUBLIC embed)
