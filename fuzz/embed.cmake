# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
add_fuzz_target(fuzz_gemm_variants ${CMAKE_CURRENT_LIST_DIR}/fuzz_gemm_variants.cpp embed)
add_fuzz_target(fuzz_row_kernels ${CMAKE_CURRENT_LIST_DIR}/fuzz_row_kernels.cpp embed)
