// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The data of the C library's single-precision exponential (glibc 2.27 and later, x86-64), as
// its twin in lane_kernels.h reproduces it. The routine computes in double:
//     z = INVLN2_SCALED * x; kd = z + SHIFT (rounded to an integer by the shift); ki = bits of kd;
//     kd = kd - SHIFT; r = z - kd; s = TABLE[ki & 31] + (ki << 47) read as a double;
//     y = (C0 * r + C1) * (r * r) + (C2 * r + ONE); result y * s rounded to float.
// Its FMA build fuses z into kd and into r, and the three multiply-adds of the polynomial.
// Inputs whose magnitude's bit pattern reaches EDGE_BITS go through range checks first:
// -inf gives +0, NaN and +inf x + x, x above OVERFLOW gives +inf, x below UNDERFLOW gives +0,
// x below MAY_UNDERFLOW gives MAY_UNDERFLOW_RESULT (0x1.4p-75f squared); the rest of them
// take the main path. Bit patterns of doubles and floats; data only, so the ISA files may
// include it.

#include <cstdint>

namespace expf_data {

// 2^(i/32) with i << 47 taken out of its bit pattern, for i = 0 .. 31.
constexpr std::uint64_t TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr std::uint64_t INVLN2_SCALED = 0x40471547652b82fe;  // 0x1.71547652b82fep+5 = 32 / ln 2
constexpr std::uint64_t SHIFT = 0x4338000000000000;          // 0x1.8p+52
constexpr std::uint64_t C0 = 0x3ebc6af84b912394;             // 0x1.c6af84b912394p-20
constexpr std::uint64_t C1 = 0x3f2ebfce50fac4f3;             // 0x1.ebfce50fac4f3p-13
constexpr std::uint64_t C2 = 0x3f962e42ff0c52d6;             // 0x1.62e42ff0c52d6p-6
constexpr std::uint64_t ONE = 0x3ff0000000000000;

constexpr std::uint32_t EDGE_BITS = 0x42B00000u;           // |x| >= 88
constexpr std::uint32_t OVERFLOW_BITS = 0x42B17217u;       // 0x1.62e42ep6f
constexpr std::uint32_t UNDERFLOW_BITS = 0xC2CFF1B4u;      // -0x1.9fe368p6f
constexpr std::uint32_t MAY_UNDERFLOW_BITS = 0xC2CE8ECFu;  // -0x1.9d1d9ep6f
constexpr std::uint32_t MAY_UNDERFLOW_RESULT_BITS = 0x00000001u;

}  // namespace expf_data
