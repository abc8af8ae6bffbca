// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The guard of the vector twins of the C library's expf.

#include <math.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "embed/kernels/kernel_set.h"

namespace {

// Bit patterns of the probes: 0xC27C65D9 (-63.099461) and 0x4202422F (32.564632) are the only
// two floats on which the library's x86-64 FMA build differs from its plain build and from its
// 64-bit ARM build (the FMA build gives 0x11FA2993 and 0x56FC9F1C, the other two a unit less;
// the plain and the ARM build agree on every float), so they keep the FMA twin off an ARM
// machine and off a plain build; the rest cover the range checks, the underflow
// bounds, the subnormal results and ordinary arguments, so that another library or version
// shows itself too.
constexpr std::uint32_t PROBES[] = {
    0xC27C65D9u, 0x4202422Fu,                            // FMA and plain builds differ
    0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u,  // +-0, +-1
    0xBF000000u, 0xC0A00000u, 0xC1200000u, 0xC2000000u,  // -0.5, -5, -10, -32
    0xBE99999Au, 0xB3800000u, 0x80000001u, 0xBA83126Fu,  // -0.3, -2^-24, -denormal, -0.001
    0xC2AE0000u, 0xC2B00000u, 0xC2B80000u, 0xC2C80000u,  // -87, -88, -92, -100
    0xC2CE8ECEu, 0xC2CE8ECFu, 0xC2CE8ED0u,               // around the first underflow bound
    0xC2CFF1B3u, 0xC2CFF1B4u, 0xC2CFF1B5u,               // around the second
    0xC3000000u, 0xFF7FFFFFu, 0xFF800000u, 0x7F800000u,  // -128, lowest, -inf, +inf
    0x7FC00000u, 0xFFC00000u, 0x7F800001u,               // NaNs
    0x42B17217u, 0x42B17218u, 0x42B00000u, 0x41A00000u,  // overflow bound, 88, 20
};
constexpr std::size_t PROBE_COUNT = sizeof(PROBES) / sizeof(PROBES[0]);

bool agrees(ExpfArrayFn twin) {
    float x[PROBE_COUNT];
    float got[PROBE_COUNT];
    for (std::size_t i = 0; i < PROBE_COUNT; ++i) x[i] = std::bit_cast<float>(PROBES[i]);
    twin(x, got, PROBE_COUNT);
    for (std::size_t i = 0; i < PROBE_COUNT; ++i)
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(::expf(x[i]))) return false;
    return true;
}

}  // namespace

ExpfTwin expf_twin_choice(ExpfArrayFn fused, ExpfArrayFn plain, ExpfArrayFn rounded) {
    if (agrees(fused)) return ExpfTwin::FUSED;
    if (rounded != nullptr && agrees(rounded)) return ExpfTwin::ROUNDED;
    if (agrees(plain)) return ExpfTwin::PLAIN;
    return ExpfTwin::NONE;
}
