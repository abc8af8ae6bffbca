// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Loops that measure the core's FMA peak and read bandwidth (peak_avx512.cpp, peak_avx2.cpp), each built with its
// own instruction-set flags and called only when the CPU supports it.

#include <cstddef>

// FLOPs per round: 24 * 16 * 2 (avx512), 12 * 8 * 2 (avx2).
inline constexpr double FMA_LOOP_FLOPS_AVX512 = 24.0 * 16.0 * 2.0;
inline constexpr double FMA_LOOP_FLOPS_AVX2 = 12.0 * 8.0 * 2.0;
float fma_loop_avx512(std::size_t rounds);
float fma_loop_avx2(std::size_t rounds);
// Sum of count floats (count a multiple of 64, data 64-byte aligned), read once in order.
float read_sum_avx512(const float* data, std::size_t count);
float read_sum_avx2(const float* data, std::size_t count);
