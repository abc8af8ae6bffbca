// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// An architecture without a vector kernel set: no feature is present, nothing names the CPU,
// the cache sizes are the defaults, and the ticks are the monotonic clock's nanoseconds.

#include <chrono>

#include "embed/kernels/cpu_features.h"

bool cpu_has(CpuFeature) { return false; }

const CpuIdentity& cpu_identity() {
    static const CpuIdentity id{};
    return id;
}

const CpuCaches& cpu_caches() { return DEFAULT_CACHES; }

unsigned long long cpu_ticks() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
