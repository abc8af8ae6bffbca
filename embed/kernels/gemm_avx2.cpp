// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// AVX2 + FMA products (built with -mavx2 -mfma): the lane operations the product driver
// (gemm_driver.h) is written over, 8 float lanes, and the tile shapes it is instantiated for.
// 16 ymm registers: a tile of R rows × V vectors holds R × V accumulators, V panel vectors and
// a broadcast.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"

namespace {

// Lane masks for maskload/maskstore: entry w has its first w lanes set.
alignas(32) const std::int32_t MASK_SOURCE[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

struct Avx2Lanes {
    static constexpr std::size_t WIDTH = 8;
    using F = __m256;
    static __m256i lanes_below(std::size_t n) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(MASK_SOURCE + 8 - n));
    }
    static F zero() { return _mm256_setzero_ps(); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static F load_part(const float* p, std::size_t n) { return _mm256_maskload_ps(p, lanes_below(n)); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static void store_part(float* p, F v, std::size_t n) { _mm256_maskstore_ps(p, lanes_below(n), v); }
    static F broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }
};

using gemm_driver::Shape;
// 6 × 16 columns (12 accumulators), 4 × 24 (12) and 3 × 32 (12).
using Driver = gemm_driver::Driver<Avx2Lanes, Shape<6, 2>, Shape<4, 3>, Shape<3, 4>>;

}  // namespace

GemmTileList gemm_tiles_avx2() { return Driver::tiles(); }
