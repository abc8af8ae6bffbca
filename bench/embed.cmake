# Embedding engine benchmarks: matrix products per kernel set at the encoder's shapes, the row
# kernels, and the whole forward pass per text.
foreach(b bench_gemm bench_row_kernels bench_encoder)
  add_executable(${b} ${CMAKE_CURRENT_LIST_DIR}/${b}.cpp)
  target_link_libraries(${b} PRIVATE embed benchmark::benchmark)
endforeach()
