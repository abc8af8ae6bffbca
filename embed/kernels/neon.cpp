// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The NEON kernel set (Advanced SIMD, 64-bit ARM), whole: one lane type, 4 float lanes, over
// which both the matrix product (gemm_driver.h, with the tile shapes below) and the element-wise
// and row kernels (lane_kernels.h) are written. Masks are vectors with all bits set in a
// selected lane. Built with -ffp-contract=off, which matters more here than on x86-64: GCC would
// otherwise fuse a * b + c on its own on this target. Nothing is fused but the product's
// explicit FMA chains and the explicit fma_d of the library's fused exponential forms.

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"
#include "embed/kernels/kernel_types.h"
#include "embed/kernels/lane_kernels.h"

namespace {

struct Neon {
    static constexpr std::size_t WIDTH = 4;
    using F = float32x4_t;
    using I = uint32x4_t;
    using M = uint32x4_t;
    using D = float64x2_t;
    using Q = uint64x2_t;

    static M lanes_below(std::size_t n) {
        static constexpr std::uint32_t LANE[4] = {0, 1, 2, 3};
        return vcltq_u32(vld1q_u32(LANE), vdupq_n_u32(static_cast<std::uint32_t>(n < 4 ? n : 4)));
    }
    static F load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F v) { vst1q_f32(p, v); }
    // The first n floats (n < 4); the other lanes are zero. Nothing past them is read or written.
    static F load_part(const float* p, std::size_t n) {
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(v, p, n * sizeof(float));
        return vld1q_f32(v);
    }
    static void store_part(float* p, F v, std::size_t n) {
        float t[4];
        vst1q_f32(t, v);
        std::memcpy(p, t, n * sizeof(float));
    }
    static F splat(float v) { return vdupq_n_f32(v); }
    static I splat_i(std::uint32_t v) { return vdupq_n_u32(v); }
    static F add(F a, F b) { return vaddq_f32(a, b); }
    static F sub(F a, F b) { return vsubq_f32(a, b); }
    static F mul(F a, F b) { return vmulq_f32(a, b); }
    static F div(F a, F b) { return vdivq_f32(a, b); }
    static F sqrt(F a) { return vsqrtq_f32(a); }
    // x > m ? x : m (m when either is NaN), the scalar comparison; fmax would treat NaN otherwise.
    static F max(F x, F m) { return vbslq_f32(vcgtq_f32(x, m), x, m); }
    static F from_bits(I v) { return vreinterpretq_f32_u32(v); }
    static I to_bits(F v) { return vreinterpretq_u32_f32(v); }
    static I and_i(I a, I b) { return vandq_u32(a, b); }
    static I xor_i(I a, I b) { return veorq_u32(a, b); }
    static I add_i(I a, I b) { return vaddq_u32(a, b); }
    template <int BITS>
    static I shl_i(I a) {
        return vshlq_n_u32(a, BITS);
    }
    static I trunc(F v) { return vreinterpretq_u32_s32(vcvtq_s32_f32(v)); }
    static F to_float(I v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(v)); }
    static M lt_i(I a, I b) { return vcltq_s32(vreinterpretq_s32_u32(a), vreinterpretq_s32_u32(b)); }
    static M gt_i(I a, I b) { return vcgtq_s32(vreinterpretq_s32_u32(a), vreinterpretq_s32_u32(b)); }
    static M eq_i(I a, I b) { return vceqq_u32(a, b); }
    static M both(M a, M b) { return vandq_u32(a, b); }
    static M but_not(M a, M b) { return vbicq_u32(a, b); }
    static M either(M a, M b) { return vorrq_u32(a, b); }
    static M invert(M a) { return vmvnq_u32(a); }
    static bool any(M m) { return vmaxvq_u32(m) != 0; }
    static std::uint32_t mask_bits(M m) {
        const uint32x4_t bit = {1u, 2u, 4u, 8u};
        return vaddvq_u32(vandq_u32(m, bit));
    }
    static F select(M m, F a, F b) { return vbslq_f32(m, b, a); }
    static I select_i(M m, I a, I b) { return vbslq_u32(m, b, a); }
    // The 4 x 4 block v[row] lane column turned over: pairs of rows interleave, then the 64-bit
    // halves of the pairs combine.
    static void transpose(F (&v)[4]) {
        const float32x4x2_t t01 = vtrnq_f32(v[0], v[1]);
        const float32x4x2_t t23 = vtrnq_f32(v[2], v[3]);
        v[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
        v[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
        v[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
        v[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
    }

    static D widen_low(F v) { return vcvt_f64_f32(vget_low_f32(v)); }
    static D widen_high(F v) { return vcvt_high_f64_f32(v); }
    static F narrow(D low, D high) { return vcvt_high_f32_f64(vcvt_f32_f64(low), high); }
    static D splat_d(std::uint64_t bits) { return vreinterpretq_f64_u64(vdupq_n_u64(bits)); }
    static D add_d(D a, D b) { return vaddq_f64(a, b); }
    static D sub_d(D a, D b) { return vsubq_f64(a, b); }
    static D mul_d(D a, D b) { return vmulq_f64(a, b); }
    static D fma_d(D a, D b, D c) { return vfmaq_f64(c, a, b); }
    static Q bits_d(D v) { return vreinterpretq_u64_f64(v); }
    static D from_bits_d(Q v) { return vreinterpretq_f64_u64(v); }
    static Q add_q(Q a, Q b) { return vaddq_u64(a, b); }
    template <int BITS>
    static Q shl_q(Q a) {
        return vshlq_n_u64(a, BITS);
    }
    static Q lookup_q(const std::uint64_t* table, Q index) {
        const std::uint64_t low = table[vgetq_lane_u64(index, 0) & 31];
        const std::uint64_t high = table[vgetq_lane_u64(index, 1) & 31];
        return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
    }
    // The ROUNDED form's rounding to an integer, ties away from zero (frinta, fcvtas).
    static D round_away_d(D v) { return vrndaq_f64(v); }
    static Q convert_away_q(D v) { return vreinterpretq_u64_s64(vcvtaq_s64_f64(v)); }

    // The product's (gemm_driver.h): vfmaq_f32 rounds acc + a × b once, so every accumulator
    // lane is one output element's ordered chain over p, as on x86-64.
    static F zero() { return vdupq_n_f32(0.0f); }
    static F broadcast(const float* p) { return vld1q_dup_f32(p); }
    static F fma(F a, F b, F c) { return vfmaq_f32(c, a, b); }
    static void prefetch(const void* p) { __builtin_prefetch(p, 0, 2); }
};

void gelu_erf_form_neon(float* x, std::size_t count) { lane_kernels::gelu_erf_form_lanes<Neon>(x, count); }

void libm_expf_fused_neon(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Neon, ExpfTwin::FUSED>(x, y, count);
}
void libm_expf_plain_neon(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Neon, ExpfTwin::PLAIN>(x, y, count);
}
void libm_expf_rounded_neon(const float* x, float* y, std::size_t count) {
    lane_kernels::libm_expf_array<Neon, ExpfTwin::ROUNDED>(x, y, count);
}
ExpfTwin expf_twin_neon() {
    static const ExpfTwin twin = expf_twin_choice(libm_expf_fused_neon, libm_expf_plain_neon, libm_expf_rounded_neon);
    return twin;
}
void expf_neon(const float* x, float* y, std::size_t count) { lane_kernels::expf_with<Neon>(expf_twin_neon(), x, y, count); }

void attention_softmax_neon(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust) {
    lane_kernels::attention_softmax_with<Neon>(expf_twin_neon(), s, rows, n, adjust);
}

void layer_normalize_rows_neon(const float* x, const float* gamma, const float* beta, float e, float* out,
                               std::size_t rows, std::size_t n) {
    lane_kernels::layer_normalize_rows_lanes<Neon>(x, gamma, beta, e, out, rows, n);
}

using gemm_driver::Shape;
// 6 × 16 columns (24 accumulators), 8 × 12 (24), 4 × 24 (24) and 12 × 8 (24), chosen by the book
// (no ARM machine has measured them yet; the products tune among them while serving): 32
// vector registers hold a tile's accumulators, its vectors of B and a broadcast of A's element
// (ld1r), so 24 accumulators leave room for the next broadcast. With a four-cycle FMA latency
// and two FMA pipes eight independent chains would do; the rest hides load latency.
using Driver = gemm_driver::Driver<Neon, Shape<6, 4>, Shape<8, 3>, Shape<4, 6>, Shape<12, 2>>;

GemmTileList gemm_tiles_neon() { return Driver::tiles(); }

}  // namespace

extern const KernelSet NEON_KERNEL_SET{"neon",
                                      gemm_tiles_neon,
                                      gelu_erf_form_neon,
                                      attention_softmax_neon,
                                      layer_normalize_rows_neon,
                                      expf_neon,
                                      expf_twin_neon,
                                      libm_expf_fused_neon,
                                      libm_expf_plain_neon,
                                      libm_expf_rounded_neon};
