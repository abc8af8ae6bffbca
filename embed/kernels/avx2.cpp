// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The AVX2 + FMA kernel set, whole: one lane type, 8 float lanes, over which both the matrix
// product (gemm_driver.h, with the tile shapes below) and the element-wise and row kernels
// (lane_kernels.h) are written. Masks are vectors with all bits set in a selected lane. Built
// with -mavx2 -mfma and -ffp-contract=off: nothing is fused but the product's explicit FMA
// chains and the explicit fma_d of libm's FMA exponential.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"
#include "embed/kernels/kernel_types.h"
#include "embed/kernels/lane_kernels.h"

namespace {

struct Avx2 {
    static constexpr std::size_t WIDTH = 8;
    using F = __m256;
    using I = __m256i;
    using M = __m256i;
    using D = __m256d;
    using Q = __m256i;

    static M lanes_below(std::size_t n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F load_part(const float* p, std::size_t n) { return _mm256_maskload_ps(p, lanes_below(n)); }
    static void store_part(float* p, F v, std::size_t n) { _mm256_maskstore_ps(p, lanes_below(n), v); }
    static F splat(float v) { return _mm256_set1_ps(v); }
    static I splat_i(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F max(F x, F m) { return _mm256_max_ps(x, m); }  // x > m ? x : m, m when either is NaN
    static F from_bits(I v) { return _mm256_castsi256_ps(v); }
    static I to_bits(F v) { return _mm256_castps_si256(v); }
    static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
    static I xor_i(I a, I b) { return _mm256_xor_si256(a, b); }
    static I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
    template <int BITS>
    static I shl_i(I a) {
        return _mm256_slli_epi32(a, BITS);
    }
    static I trunc(F v) { return _mm256_cvttps_epi32(v); }
    static F to_float(I v) { return _mm256_cvtepi32_ps(v); }
    static M lt_i(I a, I b) { return _mm256_cmpgt_epi32(b, a); }
    static M gt_i(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    static M eq_i(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    static M both(M a, M b) { return _mm256_and_si256(a, b); }
    static M but_not(M a, M b) { return _mm256_andnot_si256(b, a); }
    static M invert(M a) { return _mm256_xor_si256(a, _mm256_set1_epi32(-1)); }
    static bool any(M m) { return _mm256_testz_si256(m, m) == 0; }
    static std::uint32_t mask_bits(M m) { return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
    static F select(M m, F a, F b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
    static I select_i(M m, I a, I b) { return _mm256_blendv_epi8(a, b, m); }
    // The 8 x 8 block v[row] lane column turned over: v[column] lane row. Pairs of rows
    // interleave, then each 128-bit half gathers one column of four rows, then the halves swap.
    static void transpose(F (&v)[8]) {
        F t[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
            t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
        }
        // u[4g + c]: in half j, column 4j + c of rows 4g .. 4g+3.
        F u[8];
        for (int g = 0; g < 8; g += 4) {
            u[g] = _mm256_shuffle_ps(t[g], t[g + 2], 0x44);
            u[g + 1] = _mm256_shuffle_ps(t[g], t[g + 2], 0xEE);
            u[g + 2] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0x44);
            u[g + 3] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
        }
        for (int c = 0; c < 4; ++c) {
            v[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
            v[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
        }
    }

    static D widen_low(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static D widen_high(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static F narrow(D low, D high) { return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)); }
    static D splat_d(std::uint64_t bits) { return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits))); }
    static D add_d(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub_d(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul_d(D a, D b) { return _mm256_mul_pd(a, b); }
    static D fma_d(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static Q bits_d(D v) { return _mm256_castpd_si256(v); }
    static D from_bits_d(Q v) { return _mm256_castsi256_pd(v); }
    static Q add_q(Q a, Q b) { return _mm256_add_epi64(a, b); }
    template <int BITS>
    static Q shl_q(Q a) {
        return _mm256_slli_epi64(a, BITS);
    }
    static Q lookup_q(const std::uint64_t* table, Q index) {
        const __m256i i = _mm256_and_si256(index, _mm256_set1_epi64x(31));
        return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), i, 8);
    }

    // The product's (gemm_driver.h): the fused multiply-add there is the chain's own step.
    static F zero() { return _mm256_setzero_ps(); }
    static F broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }
};

void gelu_erf_form_avx2(float* x, std::size_t count) { lane_kernels::gelu_erf_form_lanes<Avx2>(x, count); }

void libm_expf_fused_avx2(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Avx2, ExpfTwin::FUSED>(x, y, count);
}
void libm_expf_plain_avx2(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Avx2, ExpfTwin::PLAIN>(x, y, count);
}
ExpfTwin expf_twin_avx2() {
    static const ExpfTwin twin = expf_twin_choice(libm_expf_fused_avx2, libm_expf_plain_avx2, nullptr);
    return twin;
}
void expf_avx2(const float* x, float* y, std::size_t count) { lane_kernels::expf_with<Avx2>(expf_twin_avx2(), x, y, count); }

void attention_softmax_avx2(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust) {
    lane_kernels::attention_softmax_with<Avx2>(expf_twin_avx2(), s, rows, n, adjust);
}

void layer_normalize_rows_avx2(const float* x, const float* gamma, const float* beta, float e, float* out,
                               std::size_t rows, std::size_t n) {
    lane_kernels::layer_normalize_rows_lanes<Avx2>(x, gamma, beta, e, out, rows, n);
}

using gemm_driver::Shape;
// 6 × 16 columns (12 accumulators), 4 × 24 (12) and 3 × 32 (12): 16 ymm registers hold a tile's
// rows × vectors accumulators, its vectors of B and a broadcast.
using Driver = gemm_driver::Driver<Avx2, Shape<6, 2>, Shape<4, 3>, Shape<3, 4>>;

GemmTileList gemm_tiles_avx2() { return Driver::tiles(); }

}  // namespace

extern const KernelSet AVX2_KERNEL_SET{"avx2",
                                      gemm_tiles_avx2,
                                      gelu_erf_form_avx2,
                                      attention_softmax_avx2,
                                      layer_normalize_rows_avx2,
                                      expf_avx2,
                                      expf_twin_avx2,
                                      libm_expf_fused_avx2,
                                      libm_expf_plain_avx2,
                                      nullptr};
