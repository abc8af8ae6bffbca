// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The AVX-512F kernel set, whole: one lane type, 16 float lanes, over which both the matrix
// product (gemm_driver.h, with the tile shapes below) and the element-wise and row kernels
// (lane_kernels.h) are written. Built with -mavx512f -mfma and -ffp-contract=off: nothing is
// fused but the product's explicit FMA chains and the explicit fma_d of libm's FMA exponential.

// GCC 12 reports the _mm512_undefined_* placeholders inside several AVX-512 intrinsics (casts to
// 256 bits, max) as uninitialised values; they are not read by those instructions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"
#include "embed/kernels/kernel_types.h"
#include "embed/kernels/lane_kernels.h"

namespace {

struct Avx512 {
    static constexpr std::size_t WIDTH = 16;
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    using D = __m512d;
    using Q = __m512i;

    static M lanes_below(std::size_t n) { return static_cast<M>((1u << n) - 1u); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F load_part(const float* p, std::size_t n) { return _mm512_maskz_loadu_ps(lanes_below(n), p); }
    static void store_part(float* p, F v, std::size_t n) { _mm512_mask_storeu_ps(p, lanes_below(n), v); }
    static F splat(float v) { return _mm512_set1_ps(v); }
    static I splat_i(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F sqrt(F a) { return _mm512_sqrt_ps(a); }
    static F max(F x, F m) { return _mm512_max_ps(x, m); }  // x > m ? x : m, m when either is NaN
    static F from_bits(I v) { return _mm512_castsi512_ps(v); }
    static I to_bits(F v) { return _mm512_castps_si512(v); }
    static I and_i(I a, I b) { return _mm512_and_si512(a, b); }
    static I xor_i(I a, I b) { return _mm512_xor_si512(a, b); }
    static I add_i(I a, I b) { return _mm512_add_epi32(a, b); }
    template <int BITS>
    static I shl_i(I a) {
        return _mm512_slli_epi32(a, BITS);
    }
    static I trunc(F v) { return _mm512_cvttps_epi32(v); }
    static F to_float(I v) { return _mm512_cvtepi32_ps(v); }
    static M lt_i(I a, I b) { return _mm512_cmplt_epi32_mask(a, b); }
    static M gt_i(I a, I b) { return _mm512_cmpgt_epi32_mask(a, b); }
    static M eq_i(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static M but_not(M a, M b) { return static_cast<M>(a & ~b); }
    static M invert(M a) { return static_cast<M>(~a); }
    static bool any(M m) { return m != 0; }
    static std::uint32_t mask_bits(M m) { return m; }
    static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, a, b); }
    static I select_i(M m, I a, I b) { return _mm512_mask_blend_epi32(m, a, b); }
    // The 16 x 16 block v[row] lane column turned over: v[column] lane row. Pairs of rows
    // interleave (so each 128-bit quarter holds two rows' columns 4j .. 4j+3), then pairs of pairs
    // (a quarter holds one column of four rows), then the quarters move across the registers.
    static void transpose(F (&v)[16]) {
        F t[16];
        for (int i = 0; i < 16; i += 2) {
            t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
            t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
        }
        // u[4g + c]: in quarter j, column 4j + c of rows 4g .. 4g+3.
        F u[16];
        for (int g = 0; g < 16; g += 4) {
            const __m512d a = _mm512_castps_pd(t[g]);
            const __m512d b = _mm512_castps_pd(t[g + 1]);
            const __m512d c = _mm512_castps_pd(t[g + 2]);
            const __m512d d = _mm512_castps_pd(t[g + 3]);
            u[g] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
            u[g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
            u[g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
            u[g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
        }
        // Column 4j + c gathers quarter j of u[c], u[4 + c], u[8 + c] and u[12 + c].
        for (int c = 0; c < 4; ++c) {
            const F low01 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
            const F high01 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
            const F low23 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
            const F high23 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
            v[c] = _mm512_shuffle_f32x4(low01, low23, 0x88);
            v[4 + c] = _mm512_shuffle_f32x4(low01, low23, 0xDD);
            v[8 + c] = _mm512_shuffle_f32x4(high01, high23, 0x88);
            v[12 + c] = _mm512_shuffle_f32x4(high01, high23, 0xDD);
        }
    }

    static D widen_low(F v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
    static D widen_high(F v) {
        return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    }
    static F narrow(D low, D high) {
        const __m256 l = _mm512_cvtpd_ps(low);
        const __m256 h = _mm512_cvtpd_ps(high);
        return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(l)), _mm256_castps_pd(h), 1));
    }
    static D splat_d(std::uint64_t bits) { return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits))); }
    static D add_d(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub_d(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul_d(D a, D b) { return _mm512_mul_pd(a, b); }
    static D fma_d(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static Q bits_d(D v) { return _mm512_castpd_si512(v); }
    static D from_bits_d(Q v) { return _mm512_castsi512_pd(v); }
    static Q add_q(Q a, Q b) { return _mm512_add_epi64(a, b); }
    template <int BITS>
    static Q shl_q(Q a) {
        return _mm512_slli_epi64(a, BITS);
    }
    // Entries 0..15 and 16..31 each fill one two-register permutation; bit 4 picks between them.
    static Q lookup_q(const std::uint64_t* table, Q index) {
        const D t0 = _mm512_loadu_pd(table);
        const D t1 = _mm512_loadu_pd(table + 8);
        const D t2 = _mm512_loadu_pd(table + 16);
        const D t3 = _mm512_loadu_pd(table + 24);
        const D low = _mm512_permutex2var_pd(t0, index, t1);
        const D high = _mm512_permutex2var_pd(t2, index, t3);
        const __mmask8 upper = _mm512_test_epi64_mask(index, _mm512_set1_epi64(16));
        return _mm512_castpd_si512(_mm512_mask_blend_pd(upper, low, high));
    }

    // The product's (gemm_driver.h): the fused multiply-add there is the chain's own step.
    static F zero() { return _mm512_setzero_ps(); }
    static F broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }
};

void gelu_erf_form_avx512(float* x, std::size_t count) { lane_kernels::gelu_erf_form_lanes<Avx512>(x, count); }

void libm_expf_fused_avx512(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Avx512, ExpfTwin::FUSED>(x, y, count);
}
void libm_expf_plain_avx512(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Avx512, ExpfTwin::PLAIN>(x, y, count);
}
ExpfTwin expf_twin_avx512() {
    static const ExpfTwin twin = expf_twin_choice(libm_expf_fused_avx512, libm_expf_plain_avx512, nullptr);
    return twin;
}
void expf_avx512(const float* x, float* y, std::size_t count) {
    lane_kernels::expf_with<Avx512>(expf_twin_avx512(), x, y, count);
}

void attention_softmax_avx512(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust) {
    lane_kernels::attention_softmax_with<Avx512>(expf_twin_avx512(), s, rows, n, adjust);
}

void layer_normalize_rows_avx512(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n) {
    lane_kernels::layer_normalize_rows_lanes<Avx512>(x, gamma, beta, e, out, rows, n);
}

using gemm_driver::Shape;
// 12 × 32 columns (24 accumulators), 8 × 48 (24), 6 × 64 (24), 14 × 32 (28) and 4 × 64 (16): 32 zmm
// registers hold a tile's rows × vectors accumulators, its vectors of B and a broadcast (which
// may also come straight from memory into the FMA).
using Driver = gemm_driver::Driver<Avx512, Shape<12, 2>, Shape<8, 3>, Shape<6, 4>, Shape<14, 2>, Shape<4, 4>>;

GemmTileList gemm_tiles_avx512() { return Driver::tiles(); }

}  // namespace

extern const KernelSet AVX512_KERNEL_SET{"avx512",
                                        gemm_tiles_avx512,
                                        gelu_erf_form_avx512,
                                        attention_softmax_avx512,
                                        layer_normalize_rows_avx512,
                                        expf_avx512,
                                        expf_twin_avx512,
                                        libm_expf_fused_avx512,
                                        libm_expf_plain_avx512,
                                        nullptr};
