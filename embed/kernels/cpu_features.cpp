// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The CPU's features, identity and cache sizes, each read once by the file of this architecture
// (cpu_reading.h) and kept for the life of the process.

#include "embed/kernels/cpu_features.h"

#include "embed/kernels/cpu_reading.h"

namespace {

const CpuFeatureFlags& features() {
    static const CpuFeatureFlags found = read_cpu_features();
    return found;
}

CpuCaches caches_or_defaults() {
    const CpuCaches found = read_cpu_caches();
    return {found.l1d != 0 ? found.l1d : DEFAULT_CACHES.l1d, found.l2 != 0 ? found.l2 : DEFAULT_CACHES.l2};
}

}  // namespace

bool cpu_has(CpuFeature feature) {
    switch (feature) {
        case CpuFeature::AVX2_FMA: return features().avx2_fma;
        case CpuFeature::AVX512F: return features().avx512f;
        case CpuFeature::ASIMD: return features().asimd;
    }
    return false;
}

const CpuIdentity& cpu_identity() {
    static const CpuIdentity id = read_cpu_identity();
    return id;
}

const CpuCaches& cpu_caches() {
    static const CpuCaches caches = caches_or_defaults();
    return caches;
}
