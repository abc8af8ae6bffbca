// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The kernel sets built into the program and the choice among them. Each instruction-set file
// defines its whole set; the build compiles only its own architecture's files.

#include "embed/kernels/kernel_set.h"

// The sets, each defined by its own file (avx512.cpp, avx2.cpp, neon.cpp, scalar.cpp).
#if defined(__x86_64__)
extern const KernelSet AVX512_KERNEL_SET;
extern const KernelSet AVX2_KERNEL_SET;
#elif defined(__aarch64__)
extern const KernelSet NEON_KERNEL_SET;
#endif
extern const KernelSet SCALAR_KERNEL_SET;

namespace {

// Each architecture's vector sets, best first, then the portable set.
#if defined(__x86_64__)
const KernelSet* const KNOWN[] = {&AVX512_KERNEL_SET, &AVX2_KERNEL_SET, &SCALAR_KERNEL_SET};
#elif defined(__aarch64__)
const KernelSet* const KNOWN[] = {&NEON_KERNEL_SET, &SCALAR_KERNEL_SET};
#else
const KernelSet* const KNOWN[] = {&SCALAR_KERNEL_SET};
#endif

}  // namespace

bool kernel_set_supported(const KernelSet& set) {
#if defined(__x86_64__)
    if (&set == &AVX512_KERNEL_SET) return cpu_has(CpuFeature::AVX512F);
    if (&set == &AVX2_KERNEL_SET) return cpu_has(CpuFeature::AVX2_FMA);
#elif defined(__aarch64__)
    if (&set == &NEON_KERNEL_SET) return cpu_has(CpuFeature::ASIMD);
#endif
    return true;
}

const KernelSet& scalar_kernels() { return SCALAR_KERNEL_SET; }

KernelSetList known_kernels() { return KernelSetList{KNOWN, sizeof(KNOWN) / sizeof(KNOWN[0])}; }

std::size_t available_kernels(const KernelSet** out, std::size_t capacity) {
    std::size_t count = 0;
    for (const KernelSet* set : KNOWN) {
        if (!kernel_set_supported(*set)) continue;
        if (count < capacity) out[count] = set;
        ++count;
    }
    return count;
}

const KernelSet& select_kernels() {
    static const KernelSet* const chosen = [] {
        for (const KernelSet* set : KNOWN)
            if (kernel_set_supported(*set)) return set;
        return &SCALAR_KERNEL_SET;
    }();
    return *chosen;
}
