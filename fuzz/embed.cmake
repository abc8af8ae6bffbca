add_fuzz_target(fuzz_gemm_variants ${CMAKE_CURRENT_LIST_DIR}/fuzz_gemm_variants.cpp embed)
