// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The product configurations a test runs a kernel set with: every row of the table for the set
// (not only the one this CPU picks) for every use, and every tile shape the set's driver offers with and without a
// blocked inner index, so that a row added later is already covered by its tile.

#include <cstdio>
#include <string>
#include <vector>

#include "embed/kernels/gemm_config.h"
#include "embed/kernels/kernel_set.h"

struct NamedGemmConfig {
    std::string name;
    GemmConfig config;
};

inline std::string describe_gemm_config(const GemmConfig& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%ux%u pf%d kc%u l1 %u%% l2 %u%%", c.tile.rows, c.tile.vectors, c.prefetch ? 1 : 0,
                  c.kc, c.l1_percent, c.l2_percent);
    return text;
}

inline std::vector<NamedGemmConfig> gemm_configs_to_test(const KernelSet& kernels) {
    std::vector<NamedGemmConfig> configs;
    const GemmConfigTable table = gemm_config_table();
    for (std::size_t r = 0; r < table.count; ++r) {
        if (std::string(table.rows[r].kernel_set) != kernels.name) continue;
        for (GemmUse use : GEMM_USES) {
            const GemmConfig& c = table.rows[r].configs[use];
            configs.push_back({std::string("row ") + table.rows[r].name + " " + gemm_use_name(use) + " (" +
                                   describe_gemm_config(c) + ")",
                               c});
        }
    }
    const GemmTileList tiles = kernels.gemm_tiles();
    for (std::size_t t = 0; t < tiles.count; ++t) {
        // The whole inner index with prefetch; blocks of at most 7 without (so that the blocks
        // continue their chains from C many times, with a shorter last block); blocks from L1.
        for (const GemmConfig c : {GemmConfig{tiles.shapes[t], true, 0, 50, 37},
                                   GemmConfig{tiles.shapes[t], false, 7, 50, 1},
                                   GemmConfig{tiles.shapes[t], true, KC_FROM_L1, 5, 37}})
            configs.push_back({describe_gemm_config(c), c});
    }
    return configs;
}
