// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The kernel sets built into the program and the choice among them.

#include "embed/kernels/kernel_set.h"

#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"

namespace {

// Each architecture's vector sets, best first; the build compiles only its own architecture's
// kernel files.
#if defined(__x86_64__)
const KernelSet AVX512_SET{"avx512",
                           gemm_tiles_avx512,
                           gelu_erf_form_avx512,
                           attention_softmax_avx512,
                           layer_normalize_rows_avx512,
                           expf_avx512,
                           expf_twin_avx512,
                           libm_expf_fused_avx512,
                           libm_expf_plain_avx512,
                           nullptr};
const KernelSet AVX2_SET{"avx2",
                         gemm_tiles_avx2,
                         gelu_erf_form_avx2,
                         attention_softmax_avx2,
                         layer_normalize_rows_avx2,
                         expf_avx2,
                         expf_twin_avx2,
                         libm_expf_fused_avx2,
                         libm_expf_plain_avx2,
                         nullptr};
#elif defined(__aarch64__)
const KernelSet NEON_SET{"neon",
                         gemm_tiles_neon,
                         gelu_erf_form_neon,
                         attention_softmax_neon,
                         layer_normalize_rows_neon,
                         expf_neon,
                         expf_twin_neon,
                         libm_expf_fused_neon,
                         libm_expf_plain_neon,
                         libm_expf_rounded_neon};
#endif
const KernelSet SCALAR_SET{"scalar",
                           gemm_tiles_scalar,
                           gelu_erf_form,
                           attention_softmax_scalar,
                           layer_normalize_rows_scalar,
                           expf_scalar,
                           expf_twin_scalar,
                           nullptr,
                           nullptr,
                           nullptr};

#if defined(__x86_64__)
const KernelSet* const KNOWN[] = {&AVX512_SET, &AVX2_SET, &SCALAR_SET};
#elif defined(__aarch64__)
const KernelSet* const KNOWN[] = {&NEON_SET, &SCALAR_SET};
#else
const KernelSet* const KNOWN[] = {&SCALAR_SET};
#endif

}  // namespace

bool kernel_set_supported(const KernelSet& set) {
#if defined(__x86_64__)
    if (&set == &AVX512_SET) return cpu_has(CpuFeature::AVX512F);
    if (&set == &AVX2_SET) return cpu_has(CpuFeature::AVX2_FMA);
#elif defined(__aarch64__)
    if (&set == &NEON_SET) return cpu_has(CpuFeature::ASIMD);
#endif
    return true;
}

const KernelSet& scalar_kernels() { return SCALAR_SET; }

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
        return &SCALAR_SET;
    }();
    return *chosen;
}

