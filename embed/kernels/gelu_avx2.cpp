// GELU (erf form) with AVX2, 8 elements at a time: the same lane-exact translation of
// gelu_erf_form, erf32 and exp32 as gelu_avx512.cpp, with vector masks in place of mask
// registers. Built with -mavx2 and -ffp-contract=off, without -mfma, so nothing is fused.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/erf_coefficients.h"
#include "embed/kernels/kernel_set.h"

namespace {

using Mask = __m256i;  // all ones in a selected lane

__m256 splat(float v) { return _mm256_set1_ps(v); }
__m256i splat_bits(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
__m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
__m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
__m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
__m256 div(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }
__m256 from_bits(__m256i v) { return _mm256_castsi256_ps(v); }
__m256i to_bits(__m256 v) { return _mm256_castps_si256(v); }
// Toggles the sign bit even of a zero or NaN, which a subtraction from 0 would not do: 0 - (+0) is
// +0.
__m256 flip_sign(__m256 v) { return from_bits(_mm256_xor_si256(to_bits(v), splat_bits(0x80000000u))); }
// w holds bit patterns of magnitudes (at most 0x7FFFFFFF), so signed comparisons order them.
Mask below(__m256i w, std::uint32_t bound) { return _mm256_cmpgt_epi32(splat_bits(bound), w); }
Mask above(__m256i w, std::uint32_t bound) { return _mm256_cmpgt_epi32(w, splat_bits(bound)); }
Mask both(Mask a, Mask b) { return _mm256_and_si256(a, b); }
Mask but_not(Mask a, Mask b) { return _mm256_andnot_si256(b, a); }  // a and not b
// AVX2 compares integers only for equality and signed greater-than, so "at or above a bound" is
// written invert(below(w, bound)).
Mask invert(Mask a) { return _mm256_xor_si256(a, _mm256_set1_epi32(-1)); }
bool any(Mask m) { return _mm256_testz_si256(m, m) == 0; }
// b where the mask is set, else a.
__m256 select(Mask m, __m256 a, __m256 b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
// Blends byte by byte, so each lane of the mask must be all ones or all zeros; select above looks
// only at a lane's top bit.
__m256i select_int(Mask m, __m256i a, __m256i b) { return _mm256_blendv_epi8(a, b, m); }

using namespace erf_coefficients;

// Bit patterns shared with gelu_avx512.cpp and meant to equal the scalar constants; a change to
// one copy alone would make the kernel sets disagree.
constexpr std::uint32_t INVLN2 = 0x3FB8AA3Bu;
constexpr std::uint32_t LN2HI = 0x3F317200u;
constexpr std::uint32_t LN2LO = 0x35BFBE8Eu;
constexpr std::uint32_t EXP_P1 = 0x3E2AAA8Fu;
constexpr std::uint32_t EXP_P2 = 0xBB355215u;
constexpr std::uint32_t GELU_C1 = 0x3F3504F3u;

template <std::size_t N>
__m256 horner(const float (&c)[N], __m256 z) {
    __m256 acc = splat(c[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(splat(c[i]), mul(z, acc));
    return acc;
}

template <std::size_t N>
__m256 horner_select(const float (&a)[N], const float (&b)[N], Mask use_b, __m256 z) {
    // One pass serves lanes of two regions, each with its own coefficients. Both arrays must have
    // the same length N, which is why the shorter tables are passed in padded form.
    __m256 acc = select(use_b, splat(a[N - 1]), splat(b[N - 1]));
    for (std::size_t i = N - 1; i-- > 0;) acc = add(select(use_b, splat(a[i]), splat(b[i])), mul(z, acc));
    return acc;
}

__m256 exp32_x8(__m256 x) {
    const __m256i bits = to_bits(x);
    const __m256i w = _mm256_and_si256(bits, splat_bits(0x7FFFFFFFu));
    // Tests the sign bit, not the value, so -0 counts as negative here just as bits >> 31 does in
    // the scalar code.
    const Mask negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), bits);

    const Mask reduce = above(w, 0x3EB17218u);
    const Mask far = above(w, 0x3F851592u);
    const __m256 half = select(negative, splat(0.5f), splat(-0.5f));
    // Truncates toward zero like the scalar cast. NaN and lanes too large for an integer yield a
    // meaningless k here; the edge block at the end replaces their results.
    const __m256i k_far = _mm256_cvttps_epi32(add(mul(x, from_bits(splat_bits(INVLN2))), half));
    const __m256i k_near = select_int(negative, _mm256_set1_epi32(1), _mm256_set1_epi32(-1));
    // The AND forces k to 0 in lanes that need no reduction; the selects below then give them hi =
    // x and lo = 0.
    const __m256i k = _mm256_and_si256(select_int(far, k_near, k_far), reduce);
    const __m256 kf = _mm256_cvtepi32_ps(k);
    const __m256 hi_r = add(x, mul(kf, flip_sign(from_bits(splat_bits(LN2HI)))));
    const __m256 lo_r = mul(kf, from_bits(splat_bits(LN2LO)));
    const __m256 hi = select(reduce, x, hi_r);
    const __m256 lo = select(reduce, _mm256_setzero_ps(), lo_r);
    const __m256 xr = select(reduce, x, sub(hi_r, lo_r));

    const __m256 xx = mul(xr, xr);
    const __m256 c = sub(xr, mul(xx, add(from_bits(splat_bits(EXP_P1)), mul(xx, from_bits(splat_bits(EXP_P2))))));
    const __m256 y = add(splat(1.0f), add(sub(div(mul(xr, c), sub(splat(2.0f), c)), lo), hi));

    // y * 2^k rounded once, as scalbnf rounds (see gelu_avx512.cpp).
    const Mask low_k = _mm256_cmpgt_epi32(_mm256_set1_epi32(-125), k);
    const Mask top_k = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(128));
    // A single factor 2^k cannot be built for k = 128, whose exponent field would be 255
    // (infinity), nor as a normal number below -126. So k = -130 uses 2^-30 and then 2^-100, and k
    // = 128 uses 2^127 and then 2. An ordinary k = 3 gives field 130, which is 8.0, and a second
    // factor of 1.
    __m256i k1 = select_int(low_k, k, _mm256_add_epi32(k, _mm256_set1_epi32(100)));
    k1 = select_int(top_k, k1, _mm256_set1_epi32(127));
    const __m256 scale1 = from_bits(_mm256_slli_epi32(_mm256_add_epi32(k1, _mm256_set1_epi32(127)), 23));
    __m256 scale2 = splat(1.0f);
    scale2 = select(low_k, scale2, from_bits(splat_bits(0x0D800000u)));  // 2^-100
    scale2 = select(top_k, scale2, splat(2.0f));
    __m256 result = mul(mul(y, scale1), scale2);
    result = select(_mm256_cmpeq_epi32(k, _mm256_setzero_si256()), result, y);

    const Mask tiny = but_not(invert(reduce), above(w, 0x39000000u));
    // These lanes have been through the polynomial as well; the override keeps them bit-equal to
    // the early return of exp32.
    result = select(tiny, result, add(splat(1.0f), x));
    const Mask edge = invert(below(w, 0x42AEAC50u));
    if (any(edge)) {
        // Lanes between the edge and the bound, such as x = 88, are in neither mask and keep the
        // computed result.
        const Mask overflow = but_not(but_not(edge, negative), below(w, 0x42B17218u));
        const Mask underflow = but_not(both(edge, negative), below(w, 0x42CFF1B5u));
        const Mask nan = above(w, 0x7F800000u);
        result = select(overflow, result, mul(x, from_bits(splat_bits(0x7F000000u))));
        result = select(underflow, result, _mm256_setzero_ps());
        // Must come last: a NaN's magnitude pattern exceeds both bounds, so it is also in the
        // overflow or the underflow mask, and the latter has just set it to 0.
        result = select(nan, result, x);
    }
    return result;
}

__m256 erf32_x8(__m256 x) {
    const __m256i bits = to_bits(x);
    const __m256i w = _mm256_and_si256(bits, splat_bits(0x7FFFFFFFu));
    const Mask negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), bits);
    const __m256 ax = from_bits(w);
    const __m256 sign_one = select(negative, splat(1.0f), splat(-1.0f));

    // Every lane starts as +-1, the answer for finite |x| >= 6; the blocks below overwrite the
    // lanes of the other regions. Skipping a block that has no lanes saves work without changing a
    // result.
    __m256 result = sign_one;
    const Mask small = below(w, 0x3F580000u);
    const Mask middle = but_not(below(w, 0x40C00000u), small);
    if (any(small)) {
        const Mask tiny = below(w, 0x31800000u);
        const __m256 z = mul(x, x);
        const __m256 r = horner(PP, z);
        const __m256 s = horner(QQ, z);
        result = select(small, result, add(mul(div(r, s), x), x));
        if (any(tiny)) {
            const __m256 t = mul(add(mul(x, splat(EFX8)), mul(splat(8.0f), x)), splat(0.125f));
            // Tiny lanes are also small ones, so this has to follow the select for small.
            result = select(tiny, result, t);
        }
    }
    if (any(middle)) {
        const Mask near_one = both(middle, below(w, 0x3FA00000u));
        const Mask far = but_not(middle, near_one);
        __m256 tail = _mm256_setzero_ps();
        if (any(near_one)) {
            const __m256 s = sub(ax, splat(1.0f));
            const __m256 p = horner(PA, s);
            const __m256 q = horner(QA, s);
            tail = select(near_one, tail, sub(splat(ONE_MINUS_ERX), div(p, q)));
        }
        if (any(far)) {
            // Computed for all lanes, including those outside the region: x = 0 gives infinity
            // here, and the select on far discards what follows from it.
            const __m256 s = div(splat(1.0f), mul(x, x));
            // Set from |x| of about 2.857 upward, where the scalar code switches to RB and SB.
            const Mask use_b = invert(below(w, 0x4036DB6Du));
            const __m256 r = horner_select(RA, RB_PADDED, use_b, s);
            const __m256 big_s = horner_select(SA, SB_PADDED, use_b, s);
            const __m256 z = from_bits(_mm256_and_si256(w, splat_bits(0x7FFFE000u)));
            const __m256 e1 = exp32_x8(add(mul(sub(z, ax), add(ax, z)), div(r, big_s)));
            const __m256 e2 = exp32_x8(sub(flip_sign(mul(z, z)), splat(0.5625f)));
            tail = select(far, tail, div(mul(e1, e2), ax));
        }
        const __m256 y = sub(splat(1.0f), tail);
        // y was computed from |x|; erf is odd, so negative lanes take -y.
        result = select(middle, result, select(negative, y, flip_sign(y)));
    }
    const Mask nonfinite = invert(below(w, 0x7F800000u));
    // NaN lies above the small and middle bounds and would otherwise keep the initial +-1; adding
    // 1 / x restores it, while infinities stay at +-1.
    if (any(nonfinite)) result = select(nonfinite, result, add(sign_one, div(splat(1.0f), x)));
    return result;
}

__m256 gelu_x8(__m256 v) {
    const __m256 u = mul(v, from_bits(splat_bits(GELU_C1)));
    const __m256 t = erf32_x8(u);
    const __m256 g = mul(add(t, splat(1.0f)), splat(0.5f));
    return mul(v, g);
}

}  // namespace

void gelu_erf_form_avx2(float* x, std::size_t count) {
    std::size_t i = 0;
    // Unaligned loads and stores, so x needs no particular alignment. For count = 19 the loop
    // handles elements 0 to 15 and leaves three for the tail.
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(x + i, gelu_x8(_mm256_loadu_ps(x + i)));
    if (i < count) {
        // The tail through a zero-filled buffer of one vector.
        float buffer[8] = {};
        for (std::size_t j = i; j < count; ++j) buffer[j - i] = x[j];
        // Lanes do not affect each other, so tail elements get the same bits as in a full vector.
        // Going through the buffer avoids touching memory past x + count, and the results of the
        // padding lanes are not copied back.
        _mm256_storeu_ps(buffer, gelu_x8(_mm256_loadu_ps(buffer)));
        for (std::size_t j = i; j < count; ++j) x[j] = buffer[j - i];
    }
}
