// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/kernels/elementwise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "embed/kernels/activation_constants.h"

float layer_norm_epsilon(double eps) { return static_cast<float>(eps); }

void layer_normalize_row(const float* x, const float* gamma, const float* beta, float e, float* out, std::size_t n) {
    float sum = 0.0f;
    float sum2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Summed strictly left to right: each addition rounds, so regrouping the terms would
        // change the bits of the result.
        sum = sum + x[i];
        sum2 = sum2 + x[i] * x[i];
    }
    const float count = static_cast<float>(n);
    const float mean = sum / count;
    const float msq = sum2 / count;
    // Rounding can leave this difference slightly below zero for a nearly constant row, and e has
    // to outweigh that or the root gives NaN. For x = {1, 3}: mean 2, msq 5, var 1, so with a
    // small e the normalized values are about -1 and 1.
    const float var = msq - mean * mean;
    const float inv = 1.0f / std::sqrt(var + e);
    // mean and inv are final before the first write, which is what lets out equal x.
    for (std::size_t i = 0; i < n; ++i) out[i] = (((x[i] - mean) * inv) * gamma[i]) + beta[i];
}

void layer_normalize_rows_scalar(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n) {
    for (std::size_t r = 0; r < rows; ++r) layer_normalize_row(x + r * n, gamma, beta, e, out + r * n, n);
}

float score_scale(std::uint64_t d) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))); }

void scale_scores_by(float* s, std::size_t count, float m) {
    // Adding +0 turns a product of -0 into +0 and leaves other values unchanged, so the addition
    // is not redundant.
    for (std::size_t i = 0; i < count; ++i) s[i] = (s[i] * m) + 0.0f;
}

// Scaling comes before the bias, so the bias enters unscaled. The bias has its own strides: a key
// stride of 0 would apply one value across a row, a row stride of 0 would reuse one row of bias.
void attention_softmax_scalar(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = s + r * n;
        if (adjust.scale) scale_scores_by(row, n, adjust.factor);
        if (adjust.bias != nullptr) {
            const float* b = adjust.bias + r * adjust.bias_row_stride;
            for (std::size_t k = 0; k < n; ++k) row[k] = row[k] + b[k * adjust.bias_key_stride];
        }
    }
    row_softmax(s, rows, n);
}

void expf_scalar(const float* x, float* y, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) y[i] = std::exp(x[i]);
}

ExpfTwin expf_twin_scalar() { return ExpfTwin::NONE; }

void row_softmax(float* x, std::size_t rows, std::size_t n) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * n;
        // Keeps row[0] from being read when the rows are empty.
        if (n == 0) continue;
        float mx = row[0];
        for (std::size_t i = 1; i < n; ++i)
            if (row[i] > mx) mx = row[i];
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // With a finite maximum subtracted, the largest exponent is 0, so no term overflows
            // and the sum is at least 1: {1000, 1000} becomes {1, 1} and then {0.5, 0.5}, where
            // exp(1000) would be infinite.
            row[i] = std::exp(row[i] - mx);
            s = s + row[i];
        }
        for (std::size_t i = 0; i < n; ++i) row[i] = row[i] / s;
    }
}

namespace {

using namespace activation_constants;
constexpr float GELU_C1 = std::bit_cast<float>(GELU_C1_BITS);
constexpr float GELU_CUBIC = std::bit_cast<float>(GELU_CUBIC_BITS);
constexpr float GELU_C2 = std::bit_cast<float>(GELU_C2_BITS);

}  // namespace

void gelu_erf_form(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        const float u = v * GELU_C1;
        // For v = 1: u is about 0.7071, t about 0.6827, g about 0.8413, and the result is v * g.
        const float t = erf32(u);
        const float g = (t + 1.0f) * 0.5f;
        x[i] = v * g;
    }
}

void gelu_tanh_form(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        const float a = (v * GELU_CUBIC) * v;
        const float k = v * GELU_C2;
        const float q = (a + 1.0f) * k;
        const float t = std::tanh(q);
        x[i] = (t + 1.0f) * (0.5f * v);
    }
}

void relu_form(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

namespace {

// Horner's rule from the highest coefficient down: c[0] + z * (c[1] + z * (... + z * c[N-1])).
template <std::size_t N>
float horner(const float (&c)[N], float z) {
    float acc = c[N - 1];
    // The test decrements, so the unsigned index runs from N - 2 to 0 without wrapping. For c =
    // {1, 2, 3} and z = 2: 3, then 2 + 2 * 3 = 8, then 1 + 2 * 8 = 17.
    for (std::size_t i = N - 1; i-- > 0;) acc = c[i] + z * acc;
    return acc;
}

constexpr float INVLN2 = std::bit_cast<float>(EXP32_INVLN2_BITS);
constexpr float LN2HI = std::bit_cast<float>(EXP32_LN2HI_BITS);
constexpr float LN2LO = std::bit_cast<float>(EXP32_LN2LO_BITS);
constexpr float EXP_P1 = std::bit_cast<float>(EXP32_P1_BITS);
constexpr float EXP_P2 = std::bit_cast<float>(EXP32_P2_BITS);
constexpr float TWO_TO_127 = std::bit_cast<float>(0x7F000000u);

}  // namespace

float erf32(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // With the sign cleared, bit patterns order as integers the way the magnitudes do, with
    // infinity and then NaN on top, so the region tests below are integer comparisons.
    const std::uint32_t w = bits & ABS_MASK;
    const bool negative = (bits >> 31) != 0;
    if (w >= INFINITY_BITS) {
        const float sign_one = negative ? -1.0f : 1.0f;  // 1 - 2 * sign
        // 1 / x is a signed zero for an infinity, giving exactly +-1, and stays NaN for a NaN.
        return sign_one + 1.0f / x;
    }
    if (w < ERF32_SMALL_BITS) {
        if (w < ERF32_TINY_BITS) return ((x * EFX8) + (8.0f * x)) * 0.125f;
        const float z = x * x;
        const float r = horner(PP, z);
        const float s = horner(QQ, z);
        return ((r / s) * x) + x;
    }
    if (w < ERF32_SATURATED_BITS) {
        const float ax = std::bit_cast<float>(w);
        // Holds 1 - erf(|x|); the subtraction and the sign are applied once, after the branches.
        float tail;
        if (w < ERF32_NEAR_ONE_BITS) {
            const float s = ax - 1.0f;
            const float p = horner(PA, s);
            const float q = horner(QA, s);
            tail = ONE_MINUS_ERX - (p / q);
        } else {
            const float s = 1.0f / (x * x);
            float r;
            float big_s;
            if (w < ERF32_ONE_OVER_035_BITS) {
                r = horner(RA, s);
                big_s = horner(SA, s);
            } else {
                r = horner(RB, s);
                big_s = horner(SB, s);
            }
            // z is |x| with its low bits cleared, so that z * z loses little or nothing to
            // rounding. The exponents recombine to -x * x, since (z - ax) * (ax + z) - z * z = -ax
            // * ax.
            const float z = std::bit_cast<float>(w & ERF32_TAIL_SPLIT_MASK);
            tail = (exp32(((z - ax) * (ax + z)) + r / big_s) * exp32(-(z * z) - 0.5625f)) / ax;
        }
        const float y = 1.0f - tail;
        return negative ? -y : y;
    }
    return negative ? -1.0f : 1.0f;
}

float exp32(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t w = bits & ABS_MASK;
    const bool negative = (bits >> 31) != 0;
    if (w >= EXP32_EDGE_BITS) {
        if (w > INFINITY_BITS) return x;
        // The product overflows to +inf. Arguments past the edge but short of either bound
        // continue to the main path.
        if (!negative && w >= EXP32_OVERFLOW_BITS) return x * TWO_TO_127;
        if (negative && w >= EXP32_UNDERFLOW_BITS) return 0.0f;
    }
    int k;
    float hi;
    float lo;
    if (w > EXP32_HALF_LN2_BITS) {
        if (w > EXP32_ONE_AND_HALF_LN2_BITS) {
            // Adding half with the sign of x before truncation rounds to the nearest integer: x =
            // 10 gives 14.43 + 0.5, so k = 14 and a remainder of about 0.296.
            k = static_cast<int>((x * INVLN2) + (negative ? -0.5f : 0.5f));
        } else {
            k = negative ? -1 : 1;
        }
        const float kf = static_cast<float>(k);
        // ln 2 is subtracted in two parts; lo is kept because the final sum uses it again to
        // recover what rounding x = hi - lo drops.
        hi = x + kf * (-LN2HI);
        lo = kf * LN2LO;
        x = hi - lo;
    } else if (w > EXP32_TINY_BITS) {
        k = 0;
        hi = x;
        lo = 0.0f;
    } else {
        return 1.0f + x;
    }
    const float xx = x * x;
    const float c = x - (xx * (EXP_P1 + xx * EXP_P2));
    const float y = 1.0f + ((((x * c) / (2.0f - c)) - lo) + hi);
    if (k == 0) return y;
    return std::scalbn(y, k);
}
