// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// What one architecture's file reads from the CPU (cpu_features_x86_64.cpp,
// cpu_features_aarch64.cpp or cpu_features_none.cpp, one of them built): each reader is called
// once per process by cpu_features.cpp, which keeps the answers behind cpu_features.h.

#include "embed/kernels/cpu_features.h"

// The features the vector kernel sets need, as this CPU and OS offer them (those of other
// architectures false).
struct CpuFeatureFlags {
    bool avx2_fma = false;
    bool avx512f = false;
    bool asimd = false;
};
CpuFeatureFlags read_cpu_features();

// The CPU's identity as cpu_identity() describes it; all zero where nothing says.
CpuIdentity read_cpu_identity();

// The per-core L1 data and L2 sizes the CPU or the C library reports, 0 for a size not reported
// (DEFAULT_CACHES stands in for it).
CpuCaches read_cpu_caches();
