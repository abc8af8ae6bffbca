# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
add_fuzz_target(fuzz_gemm_variants ${CMAKE_CURRENT_LIST_DIR}/fuzz_gemm_variants.cpp encoder_testing)
add_fuzz_target(fuzz_row_kernels ${CMAKE_CURRENT_LIST_DIR}/fuzz_row_kernels.cpp encoder_testing)
# The two kernel targets only move numbers: comparison tracing in their own loops would cost
# more than the kernels they check. They reuse their buffers between inputs, so the vectors are
# annotated for ASan: an access past a vector's size but within its capacity is still caught.
foreach(target fuzz_gemm_variants fuzz_row_kernels)
  if(EMBED_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
  target_compile_definitions(${target} PRIVATE _GLIBCXX_SANITIZE_VECTOR)
endforeach()
