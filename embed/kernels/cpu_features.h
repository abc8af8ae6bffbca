// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// What the kernels need to know of the CPU: the instruction sets the vector kernel sets need,
// what the CPU is, and its data cache sizes, read once per process (cpu_features.cpp) by the
// one file of this architecture (cpu_reading.h: cpu_features_x86_64.cpp, cpuid and the XCR0
// state bits; cpu_features_aarch64.cpp, the kernel's hardware capability bits;
// cpu_features_none.cpp), which also reads the tick counter.
//
// Plain declarations only: the ISA files include this header.

#include <cstddef>

// What the vector kernel sets need of the CPU and the OS. A feature of another architecture is
// never present.
enum class CpuFeature {
    AVX2_FMA,  // x86-64: AVX2 and FMA, with the OS saving the ymm registers
    AVX512F,   // x86-64: AVX-512F and FMA, with the OS saving the zmm and opmask registers
    ASIMD,     // aarch64: Advanced SIMD (NEON), part of every 64-bit ARM CPU
};
bool cpu_has(CpuFeature feature);

// What the CPU says it is: on x86-64 the CPUID vendor string and display family and model; on
// 64-bit ARM the implementer code as vendor ("arm-0x41") and the part number as model (MIDR),
// family 0. Empty vendor where nothing says.
struct CpuIdentity {
    char vendor[16];
    unsigned family;
    unsigned model;
};
const CpuIdentity& cpu_identity();

// Per-core data cache sizes in bytes: from CPUID on x86-64 (leaf 4 on Intel; 0x8000001D, or the
// older 0x80000005 / 0x80000006 where a hypervisor hides it, on AMD), from the C library's
// sysconf elsewhere, or the defaults below when nothing reports them.
struct CpuCaches {
    std::size_t l1d;
    std::size_t l2;
};
inline constexpr CpuCaches DEFAULT_CACHES{32 * 1024, 1024 * 1024};
const CpuCaches& cpu_caches();

// A cycle or tick counter that only moves forward, for timing work of a few microseconds and
// more inside the process: the time-stamp counter on x86-64, the virtual counter on 64-bit ARM,
// the monotonic clock in nanoseconds elsewhere. Only differences of two readings on one thread
// mean anything.
unsigned long long cpu_ticks();
