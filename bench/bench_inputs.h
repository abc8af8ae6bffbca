// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Inputs for the product benchmarks: deterministic values in [-0.5, 0.5) from a small linear
// congruential generator, so every run and every benchmark sees the same numbers.

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<float> filled(std::size_t count, std::uint32_t seed) {
    std::vector<float> v(count);
    std::uint32_t s = seed * 2654435761u + 1u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}
