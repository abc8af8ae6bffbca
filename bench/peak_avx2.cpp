// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The core's limits with 256-bit vectors (built with -mavx2 -mfma).

#include <immintrin.h>

#include <cstddef>

#include "bench/machine_limits.h"

// 12 independent chains of `rounds` fused multiply-adds each, 8 lanes: 12 * 8 * 2 FLOPs per round.
float fma_loop_avx2(std::size_t rounds) {
    // Twelve accumulators plus x and y make 14 vectors, which fit in the 16 vector registers AVX2
    // has.
    __m256 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i) * 1e-3f);
    // Each step computes acc * x + y, which drifts toward y / (1 - x), about 0.1, so however many
    // rounds run the values neither overflow nor decay into slow subnormals.
    const __m256 x = _mm256_set1_ps(0.999999f);
    const __m256 y = _mm256_set1_ps(1e-7f);
    for (std::size_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], x, y);
    }
    // Every chain feeds the returned value; otherwise the compiler could drop the loop as dead
    // code.
    __m256 sum = acc[0];
    for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, acc[i]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0.0f;
    for (float v : lanes) total += v;
    return total;
}

// `data` must be 32-byte aligned for the aligned loads. Only whole blocks of 32 floats are summed:
// a count of 100 reads 96. Four separate sums keep one addition from waiting on the one before.
float read_sum_avx2(const float* data, std::size_t count) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i + 32 <= count; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_load_ps(data + i));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(data + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_load_ps(data + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_load_ps(data + i + 24));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    float total = 0.0f;
    for (float v : lanes) total += v;
    return total;
}
