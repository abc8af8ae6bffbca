// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The core's limits with 512-bit vectors (built with -mavx512f -mfma): a loop of independent
// fused multiply-adds, and a sum that reads memory in order.

#include <immintrin.h>

#include <cstddef>

#include "bench/machine_limits.h"

// 24 independent chains of `rounds` fused multiply-adds each, 16 lanes: 24 * 16 * 2 FLOPs per round.
float fma_loop_avx512(std::size_t rounds) {
    __m512 acc[24];
    for (int i = 0; i < 24; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i) * 1e-3f);
    const __m512 x = _mm512_set1_ps(0.999999f);
    const __m512 y = _mm512_set1_ps(1e-7f);
    for (std::size_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) acc[i] = _mm512_fmadd_ps(acc[i], x, y);
    }
    __m512 sum = acc[0];
    for (int i = 1; i < 24; ++i) sum = _mm512_add_ps(sum, acc[i]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    float total = 0.0f;
    for (float v : lanes) total += v;
    return total;
}

float read_sum_avx512(const float* data, std::size_t count) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i + 64 <= count; i += 64) {
        s0 = _mm512_add_ps(s0, _mm512_load_ps(data + i));
        s1 = _mm512_add_ps(s1, _mm512_load_ps(data + i + 16));
        s2 = _mm512_add_ps(s2, _mm512_load_ps(data + i + 32));
        s3 = _mm512_add_ps(s3, _mm512_load_ps(data + i + 48));
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
    float total = 0.0f;
    for (float v : lanes) total += v;
    return total;
}
