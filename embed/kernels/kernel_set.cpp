// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The kernel sets built into the program and the choice among them.

#include "embed/kernels/kernel_set.h"

#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"

namespace {

const KernelSet AVX512_SET{"avx512",
                           gemm_panels_avx512,
                           gemm_tiles_avx512,
                           gelu_erf_form_avx512,
                           attention_softmax_avx512,
                           layer_normalize_rows_avx512,
                           expf_avx512,
                           expf_twin_avx512,
                           libm_expf_fused_avx512,
                           libm_expf_plain_avx512};
const KernelSet AVX2_SET{"avx2",
                         gemm_panels_avx2,
                         gemm_tiles_avx2,
                         gelu_erf_form_avx2,
                         attention_softmax_avx2,
                         layer_normalize_rows_avx2,
                         expf_avx2,
                         expf_twin_avx2,
                         libm_expf_fused_avx2,
                         libm_expf_plain_avx2};
const KernelSet SCALAR_SET{"scalar",
                           gemm_panels_scalar,
                           gemm_tiles_scalar,
                           gelu_erf_form,
                           attention_softmax_scalar,
                           layer_normalize_rows_scalar,
                           expf_scalar,
                           expf_twin_scalar,
                           nullptr,
                           nullptr};

const KernelSet* const KNOWN[] = {&AVX512_SET, &AVX2_SET, &SCALAR_SET};

}  // namespace

bool kernel_set_supported(const KernelSet& set) {
    if (&set == &AVX512_SET) return cpu_supports_avx512f();
    if (&set == &AVX2_SET) return cpu_supports_avx2_fma();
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

