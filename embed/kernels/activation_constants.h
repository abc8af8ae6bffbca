// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The constants of the activations and of exp32, shared by the scalar kernels and their vector
// twins (data only, so the ISA files may include it). Each decimal identifies one float exactly.

#include <cstdint>

namespace activation_constants {

// gelu_erf_form and gelu_tanh_form.
constexpr std::uint32_t GELU_C1_BITS = 0x3F3504F3u;     // nearest float to 1/sqrt(2)
constexpr std::uint32_t GELU_CUBIC_BITS = 0x3D372713u;  // 0.044715
constexpr std::uint32_t GELU_C2_BITS = 0x3F4C422Au;     // nearest float to sqrt(2/pi)

// exp32.
constexpr std::uint32_t EXP32_INVLN2_BITS = 0x3FB8AA3Bu;
constexpr std::uint32_t EXP32_LN2HI_BITS = 0x3F317200u;
constexpr std::uint32_t EXP32_LN2LO_BITS = 0x35BFBE8Eu;
constexpr std::uint32_t EXP32_P1_BITS = 0x3E2AAA8Fu;
constexpr std::uint32_t EXP32_P2_BITS = 0xBB355215u;

// The ranges of exp32 and erf32, as bounds on the bit pattern w of |x| (the scalar kernels and
// the vector twins compare against the same names).
constexpr std::uint32_t ABS_MASK = 0x7FFFFFFFu;
constexpr std::uint32_t INFINITY_BITS = 0x7F800000u;       // w at or above: infinite or NaN
constexpr std::uint32_t EXP32_EDGE_BITS = 0x42AEAC50u;     // 87.34: from here on, overflow or underflow may come
constexpr std::uint32_t EXP32_OVERFLOW_BITS = 0x42B17218u; // 88.72 (ln of the largest float): x × 2^127 gives +inf
constexpr std::uint32_t EXP32_UNDERFLOW_BITS = 0x42CFF1B5u;  // 103.97: e^-x is below half the least subnormal, 0
constexpr std::uint32_t EXP32_HALF_LN2_BITS = 0x3EB17218u;   // ln2 / 2: above, the argument is reduced by k ln2
constexpr std::uint32_t EXP32_ONE_AND_HALF_LN2_BITS = 0x3F851592u;  // 1.5 ln2: above, k by rounding x / ln2
constexpr std::uint32_t EXP32_TINY_BITS = 0x39000000u;     // 2^-14: at or below, e^x is 1 + x
constexpr std::uint32_t ERF32_SMALL_BITS = 0x3F580000u;    // 0.84375: below, erf = x + x * P(x^2)/Q(x^2)
constexpr std::uint32_t ERF32_TINY_BITS = 0x31800000u;     // 2^-28: below, erf = x * (1 + efx)
constexpr std::uint32_t ERF32_NEAR_ONE_BITS = 0x3FA00000u; // 1.25: below, erf around erx
constexpr std::uint32_t ERF32_ONE_OVER_035_BITS = 0x4036DB6Du;  // 1/0.35: the RA/SA tail below, RB/SB above
constexpr std::uint32_t ERF32_SATURATED_BITS = 0x40C00000u;     // 6: at or above, erf is ±1 in float
constexpr std::uint32_t ERF32_TAIL_SPLIT_MASK = 0x7FFFE000u;    // |x| with its 13 low bits cleared

// erf32, coefficients index 0 first.

constexpr float EFX8 = 1.0270333290e+00f;
constexpr float PP[5] = {1.2837916613e-01f, -3.2504209876e-01f, -2.8481749818e-02f, -5.7702702470e-03f,
                         -2.3763017452e-05f};
constexpr float QQ[6] = {1.0f, 3.9791721106e-01f, 6.5022252500e-02f, 5.0813062117e-03f, 1.3249473704e-04f,
                         -3.9602282413e-06f};
constexpr float ONE_MINUS_ERX = 1.5493708849e-01f;  // 0x3E1EA7D4
constexpr float PA[7] = {-2.3621185683e-03f, 4.1485610604e-01f, -3.7220788002e-01f, 3.1834661961e-01f,
                         -1.1089469492e-01f, 3.5478305072e-02f, -2.1663755178e-03f};
constexpr float QA[7] = {1.0f, 1.0642088205e-01f, 5.4039794207e-01f, 7.1828655899e-02f, 1.2617121637e-01f,
                         1.3637083583e-02f, 1.1984500103e-02f};
constexpr float RA[8] = {-9.8649440333e-03f, -6.9385856390e-01f, -1.0558626175e+01f, -6.2375331879e+01f,
                         -1.6239666748e+02f, -1.8460508728e+02f, -8.1287437439e+01f, -9.8143291473e+00f};
constexpr float SA[9] = {1.0f, 1.9651271820e+01f, 1.3765776062e+02f, 4.3456588745e+02f, 6.4538726807e+02f,
                         4.2900814819e+02f, 1.0863500214e+02f, 6.5702495575e+00f, -6.0424413532e-02f};
constexpr float RB[7] = {-9.8649431020e-03f, -7.9928326607e-01f, -1.7757955551e+01f, -1.6063638306e+02f,
                         -6.3756646729e+02f, -1.0250950928e+03f, -4.8351919556e+02f};
constexpr float SB[8] = {1.0f, 3.0338060379e+01f, 3.2579251099e+02f, 1.5367296143e+03f, 3.1998581543e+03f,
                         2.5530502930e+03f, 4.7452853394e+02f, -2.2440952301e+01f};

// RB and SB with one zero coefficient of the next higher degree, so that the vector kernels run
// the same Horner steps for both pairs: acc = 0 then acc = c + s * 0 gives exactly c (c is not
// zero, s is finite).
constexpr float RB_PADDED[8] = {RB[0], RB[1], RB[2], RB[3], RB[4], RB[5], RB[6], 0.0f};
constexpr float SB_PADDED[9] = {SB[0], SB[1], SB[2], SB[3], SB[4], SB[5], SB[6], SB[7], 0.0f};

}  // namespace activation_constants
