# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Embedding engine benchmarks: matrix products per kernel set at the encoder's shapes, the row
# kernels, and the whole forward pass per text.
foreach(b bench_gemm bench_row_kernels bench_encoder)
  add_executable(${b} ${CMAKE_CURRENT_LIST_DIR}/${b}.cpp)
  target_link_libraries(${b} PRIVATE encoder_testing benchmark::benchmark)
endforeach()

# The engine's limits and products in one report (bench/run_engine.sh). The peak loops carry their
# own instruction-set flags and run only where the CPU supports them.
add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cpp ${CMAKE_CURRENT_LIST_DIR}/peak_avx512.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/peak_avx2.cpp)
target_link_libraries(bench_engine PRIVATE encoder_testing)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peak_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mfma")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peak_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")

# For the benchmark only: makes the service see eight CPUs (and so start two workers).
add_library(eight_cpu_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/eight_cpu_shim.cpp)
target_link_libraries(eight_cpu_shim PRIVATE project_options ${CMAKE_DL_LIBS})
