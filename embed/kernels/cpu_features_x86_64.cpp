// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// What the x86-64 CPU is and offers. A feature counts only when both the CPU reports it (cpuid)
// and the OS saves the registers it needs across context switches (OSXSAVE set, and XCR0
// holding the matching state bits). The identity and the cache sizes come from cpuid too.

#include <cpuid.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>

#include "embed/kernels/cpu_reading.h"

namespace {

std::uint64_t read_xcr0() {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

// Bytes of one cache described by CPUID leaf 4 or 0x8000001D (the same layout): ways × partitions
// × line size × sets.
std::size_t cache_bytes(unsigned ebx, unsigned ecx) {
    const std::size_t line = (ebx & 0xFFFu) + 1;
    const std::size_t partitions = ((ebx >> 12) & 0x3FFu) + 1;
    const std::size_t ways = ((ebx >> 22) & 0x3FFu) + 1;
    const std::size_t sets = static_cast<std::size_t>(ecx) + 1;
    return line * partitions * ways * sets;
}

// L1 data and L2 from the deterministic cache leaf (4 or 0x8000001D); 0 where it says nothing.
CpuCaches caches_from_leaf(unsigned leaf) {
    CpuCaches found{0, 0};
    for (unsigned index = 0; index < 16; ++index) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid_count(leaf, index, eax, ebx, ecx, edx);
        const unsigned type = eax & 0x1Fu;  // 0 none (the end), 1 data, 2 instruction, 3 unified
        if (type == 0) break;
        const unsigned level = (eax >> 5) & 0x7u;
        if (level == 1 && type == 1) found.l1d = cache_bytes(ebx, ecx);
        if (level == 2 && (type == 3 || type == 1)) found.l2 = cache_bytes(ebx, ecx);
    }
    return found;
}

}  // namespace

CpuFeatureFlags read_cpu_features() {
    CpuFeatureFlags found;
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

CpuIdentity read_cpu_identity() {
    CpuIdentity id{};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return id;
    std::memcpy(id.vendor, &ebx, 4);
    std::memcpy(id.vendor + 4, &edx, 4);
    std::memcpy(id.vendor + 8, &ecx, 4);
    id.vendor[12] = '\0';
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return id;
    const unsigned base_family = (eax >> 8) & 0xFu;
    const unsigned base_model = (eax >> 4) & 0xFu;
    id.family = base_family == 0xF ? base_family + ((eax >> 20) & 0xFFu) : base_family;
    id.model = base_family == 0x6 || base_family == 0xF ? base_model + (((eax >> 16) & 0xFu) << 4) : base_model;
    return id;
}

CpuCaches read_cpu_caches() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = static_cast<unsigned>(__get_cpuid_max(0, nullptr));  // int in clang's header, unsigned in GCC's
    const unsigned max_extended = static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr));
    CpuCaches found{0, 0};
    if (std::strcmp(cpu_identity().vendor, "GenuineIntel") == 0 && max_leaf >= 4) {
        found = caches_from_leaf(4);
    } else if (std::strcmp(cpu_identity().vendor, "AuthenticAMD") == 0) {
        // 0x8000001D exists when CPUID 0x80000001 ECX bit 22 (topology extensions) is set.
        if (max_extended >= 0x8000001Du && __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 &&
            (ecx & (1u << 22)) != 0)
            found = caches_from_leaf(0x8000001Du);
        // The older leaves: L1d KiB in 0x80000005 ECX[31:24], L2 KiB in 0x80000006 ECX[31:16].
        if (found.l1d == 0 && max_extended >= 0x80000005u && __get_cpuid(0x80000005u, &eax, &ebx, &ecx, &edx) != 0)
            found.l1d = static_cast<std::size_t>(ecx >> 24) * 1024;
        if (found.l2 == 0 && max_extended >= 0x80000006u && __get_cpuid(0x80000006u, &eax, &ebx, &ecx, &edx) != 0)
            found.l2 = static_cast<std::size_t>(ecx >> 16) * 1024;
    }
    return found;
}

unsigned long long cpu_ticks() { return __rdtsc(); }
