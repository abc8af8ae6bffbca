// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The vector twins of the element-wise and row kernels, written once over a small set of lane
// operations and instantiated by each instruction-set file (avx512.cpp, avx2.cpp, neon.cpp)
// with its own operations type L, the same type its matrix product (gemm_driver.h) runs on. Every lane performs exactly the scalar kernel's
// single-precision operations (elementwise.h), in the same order, each rounded on its own:
// the branches of the scalar code become lane masks, and a region's operations run only when
// some lane is in it. Nothing here may be fused: the project builds with -ffp-contract=off, and
// the one fused multiply-add below (libm's expf in its FMA form) is an explicit L::fma_d.
//
// Only the instruction-set files include this header; everything here is a template over L,
// whose types are local to each of those files, so no two files ever share a compiled copy.
// The C library is called as ::expf, a plain function, never through an inline wrapper that a
// generic file might also compile.
//
// L provides, for W = L::WIDTH float lanes (F), their bit patterns (I, 32-bit integers), lane
// masks (M), and W / 2 double lanes (D) with their 64-bit patterns (Q):
//   F load(const float*), store(float*, F), load_part(const float*, n), store_part(float*, F, n)
//   M lanes_below(n) (the first n lanes)
//   F splat(float), I splat_i(std::uint32_t), F add/sub/mul/div(F, F), F sqrt(F), F max(F x, F m)
//     (x > m ? x : m per lane), F from_bits(I), I to_bits(F), I and_i(I, I), I xor_i(I, I),
//   I add_i(I, I), I shl_i<bits>(I), I trunc(F) (toward zero), F to_float(I)
//   M lt_i(I, I), gt_i(I, I), eq_i(I, I) (signed), M both(M, M), but_not(M a, M b) (a and not b),
//   M either(M, M), M invert(M), bool any(M), std::uint32_t mask_bits(M) (bit i set for lane i),
//   F select(M, F a, F b) / I select_i(M, I a, I b):
//     b where the mask is set, else a
//   void transpose(F (&v)[W]) (the W x W block v[i] lane j becomes v[j] lane i)
//   D widen_low(F), widen_high(F), F narrow(D low, D high) (rounded as a scalar conversion)
//   D splat_d(std::uint64_t bits), D add_d/sub_d/mul_d(D, D), D fma_d(a, b, c) = a * b + c
//     rounded once, Q bits_d(D), D from_bits_d(Q), Q add_q(Q, Q), Q shl_q<bits>(Q),
//   Q lookup_q(const std::uint64_t* table32, Q index) (table32[index & 31] per lane)
// and, where the library's expf has the ROUNDED form (64-bit ARM), D round_away_d(D) (to an
// integer, ties away from zero) and Q convert_away_q(D) (the same integer as a 64-bit one).

#include <math.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "embed/kernels/activation_constants.h"
#include "embed/kernels/expf_data.h"
#include "embed/kernels/kernel_types.h"

namespace lane_kernels {

using namespace activation_constants;

// Horner's rule from the highest coefficient down: c[0] + z * (c[1] + z * (... + z * c[N-1])).
template <class L, std::size_t N>
typename L::F horner(const float (&c)[N], typename L::F z) {
    typename L::F acc = L::splat(c[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = L::add(L::splat(c[i]), L::mul(z, acc));
    return acc;
}

// Horner's rule with each lane's coefficients taken from `b` where `use_b` is set, else `a`.
template <class L, std::size_t N>
typename L::F horner_select(const float (&a)[N], const float (&b)[N], typename L::M use_b, typename L::F z) {
    typename L::F acc = L::select(use_b, L::splat(a[N - 1]), L::splat(b[N - 1]));
    for (std::size_t i = N - 1; i-- > 0;)
        acc = L::add(L::select(use_b, L::splat(a[i]), L::splat(b[i])), L::mul(z, acc));
    return acc;
}

template <class L>
typename L::F constant(std::uint32_t bits) {
    return L::from_bits(L::splat_i(bits));
}

template <class L>
typename L::F flip_sign(typename L::F v) {
    return L::from_bits(L::xor_i(L::to_bits(v), L::splat_i(0x80000000u)));
}

// Lanes of w (bit patterns of magnitudes, so at most 0x7FFFFFFF) below / above a bound.
template <class L>
typename L::M below(typename L::I w, std::uint32_t bound) {
    return L::lt_i(w, L::splat_i(bound));
}
template <class L>
typename L::M above(typename L::I w, std::uint32_t bound) {
    return L::gt_i(w, L::splat_i(bound));
}

template <class L>
typename L::M negative_lanes(typename L::I bits) {
    return L::lt_i(bits, L::splat_i(0u));
}

// exp32 of every lane.
template <class L>
typename L::F exp32_lanes(typename L::F x) {
    using F = typename L::F;
    using I = typename L::I;
    using M = typename L::M;
    const I bits = L::to_bits(x);
    const I w = L::and_i(bits, L::splat_i(ABS_MASK));
    const M negative = negative_lanes<L>(bits);

    // Reduction. Lanes with |x| > 1.5 ln2 take k from the product, those in (ln2/2, 1.5 ln2]
    // take +-1, those at or below ln2/2 take k = 0, hi = x, lo = 0.
    const M reduce = above<L>(w, EXP32_HALF_LN2_BITS);
    const M far = above<L>(w, EXP32_ONE_AND_HALF_LN2_BITS);
    const F half = L::select(negative, L::splat(0.5f), L::splat(-0.5f));
    const I k_far = L::trunc(L::add(L::mul(x, constant<L>(EXP32_INVLN2_BITS)), half));
    const I k_near = L::select_i(negative, L::splat_i(1u), L::splat_i(0xFFFFFFFFu));
    const I k = L::select_i(reduce, L::splat_i(0u), L::select_i(far, k_near, k_far));
    const F kf = L::to_float(k);
    const F hi_r = L::add(x, L::mul(kf, flip_sign<L>(constant<L>(EXP32_LN2HI_BITS))));
    const F lo_r = L::mul(kf, constant<L>(EXP32_LN2LO_BITS));
    const F hi = L::select(reduce, x, hi_r);
    const F lo = L::select(reduce, L::splat(0.0f), lo_r);
    const F xr = L::select(reduce, x, L::sub(hi_r, lo_r));

    const F xx = L::mul(xr, xr);
    const F c = L::sub(xr, L::mul(xx, L::add(constant<L>(EXP32_P1_BITS), L::mul(xx, constant<L>(EXP32_P2_BITS)))));
    const F y = L::add(L::splat(1.0f), L::add(L::sub(L::div(L::mul(xr, c), L::sub(L::splat(2.0f), c)), lo), hi));

    // y * 2^k, rounded once as scalbnf rounds: for k >= -125 one multiplication by the exact
    // power; below, an exact multiplication by 2^(k + 100) and then a rounding one by 2^-100;
    // for k = 128, by 2^127 (exact) and then by 2.
    const M low_k = L::lt_i(k, L::splat_i(static_cast<std::uint32_t>(-125)));
    const M top_k = L::eq_i(k, L::splat_i(128u));
    I k1 = L::select_i(low_k, k, L::add_i(k, L::splat_i(100u)));
    k1 = L::select_i(top_k, k1, L::splat_i(127u));
    const F scale1 = L::from_bits(L::template shl_i<23>(L::add_i(k1, L::splat_i(127u))));
    F scale2 = L::splat(1.0f);
    scale2 = L::select(low_k, scale2, constant<L>(0x0D800000u));  // 2^-100
    scale2 = L::select(top_k, scale2, L::splat(2.0f));
    F result = L::mul(L::mul(y, scale1), scale2);
    // k = 0 returns y itself (a multiplication by 1 would also keep it).
    result = L::select(L::eq_i(k, L::splat_i(0u)), result, y);

    // |x| <= 2^-14: 1 + x.
    const M tiny = L::but_not(L::invert(reduce), above<L>(w, EXP32_TINY_BITS));
    result = L::select(tiny, result, L::add(L::splat(1.0f), x));
    // The range checks: NaN returns x; overflow x * 2^127; underflow 0.
    const M edge = L::invert(below<L>(w, EXP32_EDGE_BITS));
    if (L::any(edge)) {
        const M overflow = L::but_not(L::but_not(edge, negative), below<L>(w, EXP32_OVERFLOW_BITS));
        const M underflow = L::but_not(L::both(edge, negative), below<L>(w, EXP32_UNDERFLOW_BITS));
        const M nan = above<L>(w, INFINITY_BITS);
        result = L::select(overflow, result, L::mul(x, constant<L>(0x7F000000u)));
        result = L::select(underflow, result, L::splat(0.0f));
        result = L::select(nan, result, x);
    }
    return result;
}

// erf32 of every lane. With FAR false, lanes with 1.25 <= |x| < 6 (the region that takes two
// exponentials) are left with a value of no meaning, for the caller to compute apart; every
// other lane has its erf32.
template <class L, bool FAR = true>
typename L::F erf32_lanes(typename L::F x) {
    using F = typename L::F;
    using I = typename L::I;
    using M = typename L::M;
    const I bits = L::to_bits(x);
    const I w = L::and_i(bits, L::splat_i(ABS_MASK));
    const M negative = negative_lanes<L>(bits);
    const F ax = L::from_bits(w);
    const F sign_one = L::select(negative, L::splat(1.0f), L::splat(-1.0f));

    // |x| >= 6 (and finite): +-1.
    F result = sign_one;
    const M small = below<L>(w, ERF32_SMALL_BITS);
    const M middle = L::but_not(below<L>(w, ERF32_SATURATED_BITS), small);
    if (L::any(small)) {
        const M tiny = below<L>(w, ERF32_TINY_BITS);
        const F z = L::mul(x, x);
        const F r = horner<L>(PP, z);
        const F s = horner<L>(QQ, z);
        result = L::select(small, result, L::add(L::mul(L::div(r, s), x), x));
        if (L::any(tiny)) {
            const F t = L::mul(L::add(L::mul(x, L::splat(EFX8)), L::mul(L::splat(8.0f), x)), L::splat(0.125f));
            result = L::select(tiny, result, t);
        }
    }
    if (L::any(middle)) {
        const M near_one = L::both(middle, below<L>(w, ERF32_NEAR_ONE_BITS));
        const M far = L::but_not(middle, near_one);
        F tail = L::splat(0.0f);
        if (L::any(near_one)) {
            const F s = L::sub(ax, L::splat(1.0f));
            const F p = horner<L>(PA, s);
            const F q = horner<L>(QA, s);
            tail = L::select(near_one, tail, L::sub(L::splat(ONE_MINUS_ERX), L::div(p, q)));
        }
        if (FAR && L::any(far)) {
            const F s = L::div(L::splat(1.0f), L::mul(x, x));
            const M use_b = L::invert(below<L>(w, ERF32_ONE_OVER_035_BITS));
            const F r = horner_select<L>(RA, RB_PADDED, use_b, s);
            const F big_s = horner_select<L>(SA, SB_PADDED, use_b, s);
            const F z = L::from_bits(L::and_i(w, L::splat_i(ERF32_TAIL_SPLIT_MASK)));
            const F e1 = exp32_lanes<L>(L::add(L::mul(L::sub(z, ax), L::add(ax, z)), L::div(r, big_s)));
            const F e2 = exp32_lanes<L>(L::sub(flip_sign<L>(L::mul(z, z)), L::splat(0.5625f)));
            tail = L::select(far, tail, L::div(L::mul(e1, e2), ax));
        }
        const F y = L::sub(L::splat(1.0f), tail);
        result = L::select(middle, result, L::select(negative, y, flip_sign<L>(y)));
    }
    // Infinite or NaN: (1 - 2 * sign) + 1 / x.
    const M nonfinite = L::invert(below<L>(w, INFINITY_BITS));
    if (L::any(nonfinite)) result = L::select(nonfinite, result, L::add(sign_one, L::div(L::splat(1.0f), x)));
    return result;
}

// GELU's argument of erf, and GELU from v and that erf.
template <class L>
typename L::F gelu_erf_argument(typename L::F v) {
    return L::mul(v, constant<L>(GELU_C1_BITS));
}
template <class L>
typename L::F gelu_from_erf(typename L::F v, typename L::F t) {
    const typename L::F g = L::mul(L::add(t, L::splat(1.0f)), L::splat(0.5f));
    return L::mul(v, g);
}

// The lanes of erf32's exponential region (1.25 <= |x| < 6).
template <class L>
typename L::M erf32_far_lanes(typename L::F x) {
    const typename L::I w = L::and_i(L::to_bits(x), L::splat_i(ABS_MASK));
    return L::but_not(below<L>(w, ERF32_SATURATED_BITS), below<L>(w, ERF32_NEAR_ONE_BITS));
}

// gelu_erf_form over x [count], in place, a block at a time. A vector's regions of erf32 all run
// when any of its lanes needs them, and the exponential region costs several times the others
// together: on activations of a trained model's spread nearly every vector has a lane or two
// there. So erf32 first runs on each vector without that region, and the arguments of the
// lanes in it are gathered into whole vectors of their own, computed together and put back.
// Every lane goes through erf32_lanes' operations for its own region, as when computed in
// place, so no bit depends on the gathering.
template <class L>
void gelu_erf_form_lanes(float* x, std::size_t count) {
    constexpr std::size_t W = L::WIDTH;
    constexpr std::size_t BLOCK = 32 * W;
    alignas(64) float t[BLOCK];           // erf32 of each argument of the block
    alignas(64) float lanes[W];           // one vector's arguments, to gather from
    alignas(64) float gathered[BLOCK + W];  // the far lanes' arguments, in order
    std::uint16_t at[BLOCK];              // and their places in the block
    for (std::size_t start = 0; start < count; start += BLOCK) {
        float* xb = x + start;
        const std::size_t n = std::min(BLOCK, count - start);
        std::size_t far_count = 0;
        for (std::size_t i = 0; i < n; i += W) {
            const std::size_t m = std::min(W, n - i);
            const typename L::F u = gelu_erf_argument<L>(m == W ? L::load(xb + i) : L::load_part(xb + i, m));
            std::uint32_t far = L::mask_bits(erf32_far_lanes<L>(u)) & ((std::uint32_t{1} << m) - 1u);
            // A vector with many lanes there computes them in place: gathering a lane costs a
            // few scalar moves, which pays only while most lanes would otherwise ride along.
            if (static_cast<std::size_t>(std::popcount(far)) > W / 2) {
                L::store(t + i, erf32_lanes<L>(u));
                continue;
            }
            L::store(t + i, erf32_lanes<L, false>(u));
            if (far == 0) continue;
            L::store(lanes, u);
            for (; far != 0; far &= far - 1) {
                const auto lane = static_cast<std::size_t>(std::countr_zero(far));
                gathered[far_count] = lanes[lane];
                at[far_count++] = static_cast<std::uint16_t>(i + lane);
            }
        }
        for (std::size_t j = 0; j < far_count; j += W) {
            const std::size_t m = std::min(W, far_count - j);
            // Unused lanes repeat the last argument, so that only the far region runs.
            for (std::size_t k = m; k < W; ++k) gathered[j + k] = gathered[far_count - 1];
            L::store(lanes, erf32_lanes<L>(L::load(gathered + j)));
            for (std::size_t k = 0; k < m; ++k) t[at[j + k]] = lanes[k];
        }
        for (std::size_t i = 0; i < n; i += W) {
            const std::size_t m = std::min(W, n - i);
            if (m == W) {
                L::store(xb + i, gelu_from_erf<L>(L::load(xb + i), L::load(t + i)));
            } else {
                L::store_part(xb + i, gelu_from_erf<L>(L::load_part(xb + i, m), L::load_part(t + i, m)), m);
            }
        }
    }
}

// libm's expf (expf_data.h) of the W / 2 lanes of xd, each a float widened exactly: the main
// path only, in the form FORM: FUSED follows the x86-64 build that folds five multiply-adds
// into single roundings, PLAIN the build that rounds every operation, ROUNDED the 64-bit ARM
// build, which rounds z to an integer with the round-to-nearest-away instructions (frinta,
// fcvtas) instead of the shift, so z is a rounded product and r = z - kd, and fuses the
// polynomial's three multiply-adds. ROUNDED needs L::round_away_d and L::convert_away_q.
template <class L, ExpfTwin FORM>
[[gnu::always_inline]] inline typename L::D libm_expf_core(typename L::D xd) {
    using D = typename L::D;
    using Q = typename L::Q;
    static_assert(FORM != ExpfTwin::NONE);
    const D invln2n = L::splat_d(expf_data::INVLN2_SCALED);
    const D shift = L::splat_d(expf_data::SHIFT);
    D kd;
    D r;
    if constexpr (FORM == ExpfTwin::FUSED) {
        kd = L::fma_d(invln2n, xd, shift);
        const Q ki = L::bits_d(kd);
        kd = L::sub_d(kd, shift);
        r = L::fma_d(invln2n, xd, L::sub_d(L::splat_d(0), kd));
        const D s = L::from_bits_d(L::add_q(L::lookup_q(expf_data::TABLE, ki), L::template shl_q<47>(ki)));
        const D p = L::fma_d(L::splat_d(expf_data::C0), r, L::splat_d(expf_data::C1));
        const D r2 = L::mul_d(r, r);
        const D q = L::fma_d(L::splat_d(expf_data::C2), r, L::splat_d(expf_data::ONE));
        return L::mul_d(L::fma_d(p, r2, q), s);
    } else if constexpr (FORM == ExpfTwin::ROUNDED) {
        const D z = L::mul_d(invln2n, xd);
        kd = L::round_away_d(z);
        const Q ki = L::convert_away_q(z);
        r = L::sub_d(z, kd);
        const D s = L::from_bits_d(L::add_q(L::lookup_q(expf_data::TABLE, ki), L::template shl_q<47>(ki)));
        const D p = L::fma_d(L::splat_d(expf_data::C0), r, L::splat_d(expf_data::C1));
        const D q = L::fma_d(L::splat_d(expf_data::C2), r, L::splat_d(expf_data::ONE));
        const D r2 = L::mul_d(r, r);
        return L::mul_d(L::fma_d(p, r2, q), s);
    } else {
        const D z = L::mul_d(invln2n, xd);
        kd = L::add_d(z, shift);
        const Q ki = L::bits_d(kd);
        kd = L::sub_d(kd, shift);
        r = L::sub_d(z, kd);
        const D s = L::from_bits_d(L::add_q(L::lookup_q(expf_data::TABLE, ki), L::template shl_q<47>(ki)));
        const D p = L::add_d(L::mul_d(L::splat_d(expf_data::C0), r), L::splat_d(expf_data::C1));
        const D r2 = L::mul_d(r, r);
        const D q = L::add_d(L::mul_d(L::splat_d(expf_data::C2), r), L::splat_d(expf_data::ONE));
        return L::mul_d(L::add_d(L::mul_d(p, r2), q), s);
    }
}

// Whether L has the operations of the ROUNDED form (only the ARM lane table does).
template <class L>
constexpr bool HAS_ROUNDED_FORM = requires(typename L::D d) {
    L::round_away_d(d);
    L::convert_away_q(d);
};

// libm's expf of every lane, bit for bit, including its range checks: -inf gives +0, NaN and
// +inf give x + x, above its overflow bound +inf, below its underflow bounds +0 or the
// smallest subnormal (the values libm's error paths return; errno is not set).
template <class L, ExpfTwin FORM>
[[gnu::always_inline]] inline typename L::F libm_expf_lanes(typename L::F x) {
    using I = typename L::I;
    using M = typename L::M;
    typename L::F y = L::narrow(libm_expf_core<L, FORM>(L::widen_low(x)), libm_expf_core<L, FORM>(L::widen_high(x)));
    const I bits = L::to_bits(x);
    const I w = L::and_i(bits, L::splat_i(0x7FFFFFFFu));
    const M edge = L::invert(below<L>(w, expf_data::EDGE_BITS));
    if (L::any(edge)) {
        const M negative = negative_lanes<L>(bits);
        const M may_underflow = L::both(negative, above<L>(w, expf_data::MAY_UNDERFLOW_BITS & 0x7FFFFFFFu));
        const M underflow = L::both(negative, above<L>(w, expf_data::UNDERFLOW_BITS & 0x7FFFFFFFu));
        const M overflow = L::but_not(above<L>(w, expf_data::OVERFLOW_BITS), negative);
        const M nan_or_inf = L::invert(below<L>(w, INFINITY_BITS));
        const M minus_inf = L::eq_i(bits, L::splat_i(0xFF800000u));
        y = L::select(may_underflow, y, constant<L>(expf_data::MAY_UNDERFLOW_RESULT_BITS));
        y = L::select(underflow, y, L::splat(0.0f));
        y = L::select(overflow, y, constant<L>(0x7F800000u));
        y = L::select(nan_or_inf, y, L::add(x, x));
        y = L::select(minus_inf, y, L::splat(0.0f));
    }
    return y;
}

// y[i] = expf(x[i]) for i < count, through libm_expf_lanes.
template <class L, ExpfTwin FORM>
void libm_expf_array(const float* x, float* y, std::size_t count) {
    std::size_t i = 0;
    for (; i + L::WIDTH <= count; i += L::WIDTH) L::store(y + i, libm_expf_lanes<L, FORM>(L::load(x + i)));
    if (i < count) L::store_part(y + i, libm_expf_lanes<L, FORM>(L::load_part(x + i, count - i)), count - i);
}

// libm's expf one lane at a time: the fallback when neither twin is exact on this machine.
template <class L>
typename L::F libm_expf_each(typename L::F x) {
    alignas(64) float v[L::WIDTH];
    L::store(v, x);
    for (float& e : v) e = ::expf(e);
    return L::load(v);
}

// y[i] = expf(x[i]) for i < count with the exponential the guard chose.
template <class L>
void expf_with(ExpfTwin twin, const float* x, float* y, std::size_t count) {
    switch (twin) {
        case ExpfTwin::FUSED: libm_expf_array<L, ExpfTwin::FUSED>(x, y, count); return;
        case ExpfTwin::PLAIN: libm_expf_array<L, ExpfTwin::PLAIN>(x, y, count); return;
        case ExpfTwin::ROUNDED:
            if constexpr (HAS_ROUNDED_FORM<L>) {
                libm_expf_array<L, ExpfTwin::ROUNDED>(x, y, count);
                return;
            }
            break;
        case ExpfTwin::NONE: break;
    }
    for (std::size_t i = 0; i < count; ++i) y[i] = ::expf(x[i]);
}

// Hands `column` the columns k = 0 .. n-1 of the block of `block` rows of n floats at `base`, in
// order, each as W lanes with row r in lane r (lanes past the block repeat its last row). The
// rows are read W columns at a time and turned over in registers, so a chain of operations on
// the columns is each row's own sequential chain.
template <class L, class Column>
void for_each_column(const float* base, std::size_t block, std::size_t n, Column column) {
    using F = typename L::F;
    constexpr std::size_t W = L::WIDTH;
    const float* rows[W];
    for (std::size_t r = 0; r < W; ++r) rows[r] = base + (r < block ? r : block - 1) * n;
    F v[W];
    std::size_t k = 0;
    for (; k + W <= n; k += W) {
        for (std::size_t r = 0; r < W; ++r) v[r] = L::load(rows[r] + k);
        L::transpose(v);
        for (std::size_t c = 0; c < W; ++c) column(v[c]);
    }
    if (k < n) {
        for (std::size_t r = 0; r < W; ++r) v[r] = L::load_part(rows[r] + k, n - k);
        L::transpose(v);
        for (std::size_t c = 0; c < n - k; ++c) column(v[c]);
    }
}

// attention_softmax (kernel_set.h) of s [rows, n], in place.
//
// The rows go W at a time: the maximum and the exponentials run along each row W keys at a
// time, each lane keeping the scalar comparison x > mx ? x : mx (the largest value comes out
// the same in any order; only a zero's sign could differ, which no difference s[k] - mx can
// see); the sums then run down the keys with one row in each lane, so every row's sum is its
// own sequential chain; the divisions run along the rows again. `exp` is the exponential of
// W lanes: libm's twin, or libm itself lane by lane when the twin is not exact here.
template <class L, class Exp>
void softmax_rows_lanes(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust, Exp exp) {
    using F = typename L::F;
    constexpr std::size_t W = L::WIDTH;
    if (n == 0) return;
    for (std::size_t r0 = 0; r0 < rows; r0 += W) {
        const std::size_t block = rows - r0 < W ? rows - r0 : W;
        for (std::size_t r = 0; r < block; ++r) {
            float* row = s + (r0 + r) * n;
            const float* b = adjust.bias == nullptr ? nullptr : adjust.bias + (r0 + r) * adjust.bias_row_stride;
            auto prepare = [&](F v, std::size_t k) {
                if (adjust.scale) v = L::add(L::mul(v, L::splat(adjust.factor)), L::splat(0.0f));
                if (b != nullptr) v = L::add(v, adjust.bias_key_stride == 0 ? L::splat(b[0]) : L::load(b + k));
                return v;
            };
            auto prepare_part = [&](F v, std::size_t k, std::size_t count) {
                if (adjust.scale) v = L::add(L::mul(v, L::splat(adjust.factor)), L::splat(0.0f));
                if (b != nullptr)
                    v = L::add(v, adjust.bias_key_stride == 0 ? L::splat(b[0]) : L::load_part(b + k, count));
                return v;
            };
            std::size_t k = 0;
            F first = L::splat(0.0f);
            if (n >= W) {
                first = prepare(L::load(row), 0);
            } else {
                first = prepare_part(L::load_part(row, n), 0, n);
            }
            // Every lane starts from element 0, which x > mx can never replace by itself.
            float first_values[W];
            L::store(first_values, first);
            F mx = L::splat(first_values[0]);
            for (; k + W <= n; k += W) {
                const F v = k == 0 ? first : prepare(L::load(row + k), k);
                L::store(row + k, v);
                mx = L::max(v, mx);
            }
            if (k < n) {
                const F v = k == 0 ? first : prepare_part(L::load_part(row + k, n - k), k, n - k);
                L::store_part(row + k, v, n - k);
                mx = L::max(L::select(L::lanes_below(n - k), L::splat(first_values[0]), v), mx);
            }
            float lanes[W];
            L::store(lanes, mx);
            float best = lanes[0];
            for (std::size_t j = 1; j < W; ++j)
                if (lanes[j] > best) best = lanes[j];
            const F mxv = L::splat(best);
            for (k = 0; k + W <= n; k += W) L::store(row + k, exp(L::sub(L::load(row + k), mxv)));
            if (k < n) L::store_part(row + k, exp(L::sub(L::load_part(row + k, n - k), mxv)), n - k);
        }
        // Sums down the keys, one row per lane (lanes past the block repeat its last row).
        float sums[W];
        F sum = L::splat(0.0f);
        for_each_column<L>(s + r0 * n, block, n, [&sum](F column) { sum = L::add(sum, column); });
        L::store(sums, sum);
        for (std::size_t r = 0; r < block; ++r) {
            float* row = s + (r0 + r) * n;
            const F total = L::splat(sums[r]);
            std::size_t k = 0;
            for (; k + W <= n; k += W) L::store(row + k, L::div(L::load(row + k), total));
            if (k < n) L::store_part(row + k, L::div(L::load_part(row + k, n - k), total), n - k);
        }
    }
}

// The exponentials as function objects, so that the softmax inlines them.
template <class L, ExpfTwin FORM>
struct TwinExp {
    typename L::F operator()(typename L::F x) const { return libm_expf_lanes<L, FORM>(x); }
};
template <class L>
struct LibraryExp {
    typename L::F operator()(typename L::F x) const { return libm_expf_each<L>(x); }
};

// attention_softmax with the exponential the guard chose.
template <class L>
void attention_softmax_with(ExpfTwin twin, float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust) {
    switch (twin) {
        case ExpfTwin::FUSED: softmax_rows_lanes<L>(s, rows, n, adjust, TwinExp<L, ExpfTwin::FUSED>{}); return;
        case ExpfTwin::PLAIN: softmax_rows_lanes<L>(s, rows, n, adjust, TwinExp<L, ExpfTwin::PLAIN>{}); return;
        case ExpfTwin::ROUNDED:
            if constexpr (HAS_ROUNDED_FORM<L>) {
                softmax_rows_lanes<L>(s, rows, n, adjust, TwinExp<L, ExpfTwin::ROUNDED>{});
                return;
            }
            break;
        case ExpfTwin::NONE: break;
    }
    softmax_rows_lanes<L>(s, rows, n, adjust, LibraryExp<L>{});
}

// layer_normalize_row for every row of x [rows, n], out [rows, n] (out may equal x): the sums
// run down the columns with one row in each lane, so each row's sum and sum of squares
// are their own sequential chains; mean, variance and inverse run in the lanes too, and the
// output runs along each row W values at a time.
template <class L>
void layer_normalize_rows_lanes(const float* x, const float* gamma, const float* beta, float e, float* out,
                                std::size_t rows, std::size_t n) {
    using F = typename L::F;
    constexpr std::size_t W = L::WIDTH;
    const F count = L::splat(static_cast<float>(n));
    for (std::size_t r0 = 0; r0 < rows; r0 += W) {
        const std::size_t block = rows - r0 < W ? rows - r0 : W;
        F sum = L::splat(0.0f);
        F sum2 = L::splat(0.0f);
        for_each_column<L>(x + r0 * n, block, n, [&sum, &sum2](F v) {
            sum = L::add(sum, v);
            sum2 = L::add(sum2, L::mul(v, v));
        });
        const F mean = L::div(sum, count);
        const F msq = L::div(sum2, count);
        const F var = L::sub(msq, L::mul(mean, mean));
        const F inv = L::div(L::splat(1.0f), L::sqrt(L::add(var, L::splat(e))));
        float means[W];
        float invs[W];
        L::store(means, mean);
        L::store(invs, inv);
        for (std::size_t r = 0; r < block; ++r) {
            const float* row = x + (r0 + r) * n;
            float* dst = out + (r0 + r) * n;
            const F mr = L::splat(means[r]);
            const F ir = L::splat(invs[r]);
            std::size_t i = 0;
            for (; i + W <= n; i += W) {
                const F v = L::load(row + i);
                L::store(dst + i, L::add(L::mul(L::mul(L::sub(v, mr), ir), L::load(gamma + i)), L::load(beta + i)));
            }
            if (i < n) {
                const std::size_t c = n - i;
                const F v = L::load_part(row + i, c);
                L::store_part(dst + i,
                              L::add(L::mul(L::mul(L::sub(v, mr), ir), L::load_part(gamma + i, c)),
                                     L::load_part(beta + i, c)),
                              c);
            }
        }
    }
}

}  // namespace lane_kernels
