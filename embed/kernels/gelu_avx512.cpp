// GELU (erf form) with AVX-512F, 16 elements at a time. Every lane performs exactly the scalar
// operations of gelu_erf_form, erf32 and exp32 (elementwise.cpp), in the same order, as single
// IEEE operations: the branches of the scalar code become lane masks, and a region's operations
// run only when some lane of the vector is in it. Built with -mavx512f and -ffp-contract=off,
// and without -mfma, so no multiply and add can be fused.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/erf_coefficients.h"
#include "embed/kernels/kernel_set.h"

namespace {

// The maskz forms of a few conversions and shifts below avoid a false -Wuninitialized of GCC 12
// on the unmasked intrinsics; with a full mask they are the same instructions.
__m512 splat(float v) { return _mm512_set1_ps(v); }
__m512i splat_bits(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
__m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
__m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
__m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
__m512 div(__m512 a, __m512 b) { return _mm512_div_ps(a, b); }
__m512 from_bits(__m512i v) { return _mm512_castsi512_ps(v); }
__m512i to_bits(__m512 v) { return _mm512_castps_si512(v); }
__m512 flip_sign(__m512 v) { return from_bits(_mm512_xor_si512(to_bits(v), splat_bits(0x80000000u))); }
// Lanes of w (bit patterns of magnitudes, so at most 0x7FFFFFFF) below a bound.
__mmask16 below(__m512i w, std::uint32_t bound) { return _mm512_cmplt_epi32_mask(w, splat_bits(bound)); }
__mmask16 above(__m512i w, std::uint32_t bound) { return _mm512_cmpgt_epi32_mask(w, splat_bits(bound)); }

// The scalar code's constants (elementwise.cpp), bit for bit.
using namespace erf_coefficients;

constexpr std::uint32_t INVLN2 = 0x3FB8AA3Bu;
constexpr std::uint32_t LN2HI = 0x3F317200u;
constexpr std::uint32_t LN2LO = 0x35BFBE8Eu;
constexpr std::uint32_t EXP_P1 = 0x3E2AAA8Fu;
constexpr std::uint32_t EXP_P2 = 0xBB355215u;
constexpr std::uint32_t GELU_C1 = 0x3F3504F3u;

template <std::size_t N>
__m512 horner(const float (&c)[N], __m512 z) {
    __m512 acc = splat(c[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) acc = add(splat(c[i]), mul(z, acc));
    return acc;
}

// Horner's rule with each lane's coefficients taken from `b` where `use_b` is set, else `a`.
template <std::size_t N>
__m512 horner_select(const float (&a)[N], const float (&b)[N], __mmask16 use_b, __m512 z) {
    __m512 acc = _mm512_mask_blend_ps(use_b, splat(a[N - 1]), splat(b[N - 1]));
    for (std::size_t i = N - 1; i-- > 0;) acc = add(_mm512_mask_blend_ps(use_b, splat(a[i]), splat(b[i])), mul(z, acc));
    return acc;
}

// exp32 of every lane.
__m512 exp32_x16(__m512 x) {
    const __m512i bits = to_bits(x);
    const __m512i w = _mm512_and_si512(bits, splat_bits(0x7FFFFFFFu));
    const __mmask16 negative = _mm512_cmplt_epi32_mask(bits, _mm512_setzero_si512());
    const __mmask16 positive = static_cast<__mmask16>(~negative);

    // Reduction. Lanes with |x| > 1.5 ln2 take k from the product, those in (ln2/2, 1.5 ln2]
    // take +-1, those at or below ln2/2 take k = 0, hi = x, lo = 0.
    const __mmask16 reduce = above(w, 0x3EB17218u);
    const __mmask16 far = above(w, 0x3F851592u);
    const __m512 half = _mm512_mask_blend_ps(negative, splat(0.5f), splat(-0.5f));
    const __m512i k_far = _mm512_maskz_cvttps_epi32(static_cast<__mmask16>(0xFFFF), add(mul(x, from_bits(splat_bits(INVLN2))), half));
    const __m512i k_near = _mm512_mask_blend_epi32(negative, _mm512_set1_epi32(1), _mm512_set1_epi32(-1));
    __m512i k = _mm512_mask_blend_epi32(far, k_near, k_far);
    k = _mm512_maskz_mov_epi32(reduce, k);
    const __m512 kf = _mm512_maskz_cvtepi32_ps(static_cast<__mmask16>(0xFFFF), k);
    const __m512 hi_r = add(x, mul(kf, flip_sign(from_bits(splat_bits(LN2HI)))));
    const __m512 lo_r = mul(kf, from_bits(splat_bits(LN2LO)));
    const __m512 hi = _mm512_mask_blend_ps(reduce, x, hi_r);
    const __m512 lo = _mm512_mask_blend_ps(reduce, _mm512_setzero_ps(), lo_r);
    const __m512 xr = _mm512_mask_blend_ps(reduce, x, sub(hi_r, lo_r));

    const __m512 xx = mul(xr, xr);
    const __m512 c = sub(xr, mul(xx, add(from_bits(splat_bits(EXP_P1)), mul(xx, from_bits(splat_bits(EXP_P2))))));
    const __m512 y = add(splat(1.0f), add(sub(div(mul(xr, c), sub(splat(2.0f), c)), lo), hi));

    // y * 2^k, rounded once as scalbnf rounds: for k >= -125 one multiplication by the exact
    // power; below, an exact multiplication by 2^(k + 100) and then a rounding one by 2^-100;
    // for k = 128, by 2^127 (exact) and then by 2.
    const __mmask16 low_k = _mm512_cmplt_epi32_mask(k, _mm512_set1_epi32(-125));
    const __mmask16 top_k = _mm512_cmpeq_epi32_mask(k, _mm512_set1_epi32(128));
    __m512i k1 = _mm512_mask_add_epi32(k, low_k, k, _mm512_set1_epi32(100));
    k1 = _mm512_mask_mov_epi32(k1, top_k, _mm512_set1_epi32(127));
    const __m512 scale1 = from_bits(_mm512_maskz_slli_epi32(static_cast<__mmask16>(0xFFFF), _mm512_add_epi32(k1, _mm512_set1_epi32(127)), 23));
    __m512 scale2 = splat(1.0f);
    scale2 = _mm512_mask_mov_ps(scale2, low_k, from_bits(splat_bits(0x0D800000u)));  // 2^-100
    scale2 = _mm512_mask_mov_ps(scale2, top_k, splat(2.0f));
    __m512 result = mul(mul(y, scale1), scale2);
    // k = 0 returns y itself (a multiplication by 1 would also keep it).
    result = _mm512_mask_mov_ps(result, _mm512_cmpeq_epi32_mask(k, _mm512_setzero_si512()), y);

    // |x| <= 2^-14: 1 + x.
    const __mmask16 tiny = static_cast<__mmask16>(~reduce & ~above(w, 0x39000000u));
    result = _mm512_mask_mov_ps(result, tiny, add(splat(1.0f), x));
    // The range checks: NaN returns x; overflow x * 2^127; underflow 0.
    const __mmask16 edge = static_cast<__mmask16>(~below(w, 0x42AEAC50u));
    if (edge != 0) {
        const __mmask16 overflow = static_cast<__mmask16>(positive & edge & ~below(w, 0x42B17218u));
        const __mmask16 underflow = static_cast<__mmask16>(negative & edge & ~below(w, 0x42CFF1B5u));
        const __mmask16 nan = above(w, 0x7F800000u);
        result = _mm512_mask_mov_ps(result, overflow, mul(x, from_bits(splat_bits(0x7F000000u))));
        result = _mm512_mask_mov_ps(result, underflow, _mm512_setzero_ps());
        result = _mm512_mask_mov_ps(result, nan, x);
    }
    return result;
}

__m512 erf32_x16(__m512 x) {
    const __m512i bits = to_bits(x);
    const __m512i w = _mm512_and_si512(bits, splat_bits(0x7FFFFFFFu));
    const __mmask16 negative = _mm512_cmplt_epi32_mask(bits, _mm512_setzero_si512());
    const __m512 ax = from_bits(w);
    const __m512 sign_one = _mm512_mask_blend_ps(negative, splat(1.0f), splat(-1.0f));

    // |x| >= 6 (and finite): +-1.
    __m512 result = sign_one;
    const __mmask16 small = below(w, 0x3F580000u);
    const __mmask16 middle = static_cast<__mmask16>(~small & below(w, 0x40C00000u));
    if (small != 0) {
        const __mmask16 tiny = below(w, 0x31800000u);
        const __m512 z = mul(x, x);
        const __m512 r = horner(PP, z);
        const __m512 s = horner(QQ, z);
        const __m512 v = add(mul(div(r, s), x), x);
        result = _mm512_mask_mov_ps(result, small, v);
        if (tiny != 0) {
            const __m512 t = mul(add(mul(x, splat(EFX8)), mul(splat(8.0f), x)), splat(0.125f));
            result = _mm512_mask_mov_ps(result, tiny, t);
        }
    }
    if (middle != 0) {
        const __mmask16 near_one = static_cast<__mmask16>(middle & below(w, 0x3FA00000u));
        const __mmask16 far = static_cast<__mmask16>(middle & ~near_one);
        __m512 tail = _mm512_setzero_ps();
        if (near_one != 0) {
            const __m512 s = sub(ax, splat(1.0f));
            const __m512 p = horner(PA, s);
            const __m512 q = horner(QA, s);
            tail = _mm512_mask_mov_ps(tail, near_one, sub(splat(ONE_MINUS_ERX), div(p, q)));
        }
        if (far != 0) {
            const __m512 s = div(splat(1.0f), mul(x, x));
            const __mmask16 use_b = static_cast<__mmask16>(~below(w, 0x4036DB6Du));
            const __m512 r = horner_select(RA, RB_PADDED, use_b, s);
            const __m512 big_s = horner_select(SA, SB_PADDED, use_b, s);
            const __m512 z = from_bits(_mm512_and_si512(w, splat_bits(0x7FFFE000u)));
            const __m512 e1 = exp32_x16(add(mul(sub(z, ax), add(ax, z)), div(r, big_s)));
            const __m512 e2 = exp32_x16(sub(flip_sign(mul(z, z)), splat(0.5625f)));
            tail = _mm512_mask_mov_ps(tail, far, div(mul(e1, e2), ax));
        }
        const __m512 y = sub(splat(1.0f), tail);
        result = _mm512_mask_mov_ps(result, middle, _mm512_mask_blend_ps(negative, y, flip_sign(y)));
    }
    // Infinite or NaN: (1 - 2 * sign) + 1 / x.
    const __mmask16 nonfinite = static_cast<__mmask16>(~below(w, 0x7F800000u));
    if (nonfinite != 0) result = _mm512_mask_mov_ps(result, nonfinite, add(sign_one, div(splat(1.0f), x)));
    return result;
}

__m512 gelu_x16(__m512 v) {
    const __m512 u = mul(v, from_bits(splat_bits(GELU_C1)));
    const __m512 t = erf32_x16(u);
    const __m512 g = mul(add(t, splat(1.0f)), splat(0.5f));
    return mul(v, g);
}

}  // namespace

void gelu_erf_form_avx512(float* x, std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(x + i, gelu_x16(_mm512_loadu_ps(x + i)));
    if (i < count) {
        const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(x + i, mask, gelu_x16(_mm512_maskz_loadu_ps(mask, x + i)));
    }
}
