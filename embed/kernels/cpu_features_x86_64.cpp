// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// CPU feature checks for the x86-64 vector kernel sets. A feature counts only when both the CPU
// reports it (cpuid) and the OS saves the registers it needs across context switches
// (OSXSAVE set, and XCR0 holding the matching state bits).

#include <cpuid.h>

#include <cstdint>

#include "embed/kernels/kernel_set.h"

namespace {

struct CpuFeatures {
    bool avx2_fma = false;
    bool avx512f = false;
};

std::uint64_t read_xcr0() {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

CpuFeatures detect() {
    CpuFeatures found;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    const bool fma = (ecx & (1u << 12)) != 0;
    if (!osxsave || !avx) return found;
    const std::uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;            // SSE and AVX registers
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;          // plus opmask, ZMM_Hi256, Hi16_ZMM
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
    const bool avx2 = (ebx & (1u << 5)) != 0;
    const bool avx512f = (ebx & (1u << 16)) != 0;
    found.avx2_fma = ymm_state && avx2 && fma;
    found.avx512f = zmm_state && avx512f && fma;
    return found;
}

const CpuFeatures& features() {
    static const CpuFeatures found = detect();
    return found;
}

}  // namespace

bool cpu_has(CpuFeature feature) {
    switch (feature) {
        case CpuFeature::AVX2_FMA: return features().avx2_fma;
        case CpuFeature::AVX512F: return features().avx512f;
        case CpuFeature::ASIMD: return false;
    }
    return false;
}
