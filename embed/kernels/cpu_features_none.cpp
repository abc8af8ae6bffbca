// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// An architecture without a vector kernel set: no feature is present, nothing names the CPU,
// no cache size is reported (the defaults stand in), and the ticks are the monotonic clock's
// nanoseconds.

#include <chrono>

#include "embed/kernels/cpu_reading.h"

CpuFeatureFlags read_cpu_features() { return {}; }

CpuIdentity read_cpu_identity() { return {}; }

CpuCaches read_cpu_caches() { return {0, 0}; }

unsigned long long cpu_ticks() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
