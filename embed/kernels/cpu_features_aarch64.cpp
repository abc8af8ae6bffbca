// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// What the 64-bit ARM CPU is and offers: the hardware capability bits the kernel hands every
// process (getauxval(AT_HWCAP)), the main ID register as the kernel exposes it to user space, and
// the cache sizes the C library reports. Advanced SIMD is part of every aarch64 CPU the Linux
// kernel runs on; the check states that rather than assuming it.

#include <asm/hwcap.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "embed/kernels/cpu_reading.h"

CpuFeatureFlags read_cpu_features() {
    CpuFeatureFlags found;
    const unsigned long hwcap = ::getauxval(AT_HWCAP);
    found.asimd = (hwcap & HWCAP_ASIMD) != 0 && (hwcap & HWCAP_FP) != 0;
    return found;
}

// MIDR_EL1 through the kernel's emulation of the read (HWCAP_CPUID): implementer [31:24], part
// number [15:4].
CpuIdentity read_cpu_identity() {
    CpuIdentity id{};
    if ((::getauxval(AT_HWCAP) & HWCAP_CPUID) == 0) return id;
    std::uint64_t midr = 0;
    __asm__ volatile("mrs %0, MIDR_EL1" : "=r"(midr));
    std::snprintf(id.vendor, sizeof id.vendor, "arm-0x%02x", static_cast<unsigned>((midr >> 24) & 0xFFu));
    id.family = 0;
    id.model = static_cast<unsigned>((midr >> 4) & 0xFFFu);
    return id;
}

CpuCaches read_cpu_caches() {
    CpuCaches found{0, 0};
#if defined(_SC_LEVEL1_DCACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
    const long l1 = ::sysconf(_SC_LEVEL1_DCACHE_SIZE);
    const long l2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (l1 > 0) found.l1d = static_cast<std::size_t>(l1);
    if (l2 > 0) found.l2 = static_cast<std::size_t>(l2);
#endif
    return found;
}

unsigned long long cpu_ticks() {
    std::uint64_t ticks = 0;
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
}
