// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// AVX-512F products (built with -mavx512f -mfma): the lane operations the product driver
// (gemm_driver.h) is written over, 16 float lanes, and the tile shapes it is instantiated for.
// 32 zmm registers: a tile of R rows × V vectors holds R × V accumulators, V panel vectors and
// a broadcast (the broadcast may also come straight from memory into the FMA).

#include <immintrin.h>

#include <cstddef>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"

namespace {

struct Avx512Lanes {
    static constexpr std::size_t WIDTH = 16;
    using F = __m512;
    static __mmask16 lanes_below(std::size_t n) { return static_cast<__mmask16>((1u << n) - 1u); }
    static F zero() { return _mm512_setzero_ps(); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static F load_part(const float* p, std::size_t n) { return _mm512_maskz_loadu_ps(lanes_below(n), p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static void store_part(float* p, F v, std::size_t n) { _mm512_mask_storeu_ps(p, lanes_below(n), v); }
    static F broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }
};

using gemm_driver::Shape;
// 12 × 32 columns (24 accumulators), 8 × 48 (24), 6 × 64 (24), 14 × 32 (28) and 4 × 64 (16).
using Driver = gemm_driver::Driver<Avx512Lanes, Shape<12, 2>, Shape<8, 3>, Shape<6, 4>, Shape<14, 2>, Shape<4, 4>>;

}  // namespace

GemmTileList gemm_tiles_avx512() { return Driver::tiles(); }
