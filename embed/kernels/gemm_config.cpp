// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The table of product configurations per (microarchitecture, kernel set), the choice of a row
// for this CPU, and the sizes a configuration gives a product.

#include "embed/kernels/gemm_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "embed/kernels/kernel_set.h"

namespace {

// Rows of the table. Each was measured on its microarchitecture with `bench_engine --tune`,
// which prints the rows to add here; the default rows are where a CPU nobody has measured starts
// (the tuner then finds its own, gemm_product.h). The x86-64 defaults are the configuration the
// products had before there was a table (12 × 32 and 6 × 16 tiles over the whole inner index, a
// row block's A within 37 % of L2). NEON's default is chosen by the book (no ARM core has been
// measured yet): 6 rows × 16 columns over the whole inner index, prefetching. The portable set
// runs a row and a panel at a time.
//   {name, vendor, family, models first .. last, kernel set,
//    {projection {{rows, vectors}, prefetch, kc, l1 %, l2 %}, scores {...}, context {...}}}
const GemmConfigRow TABLE[] = {
    {"default", "", 0, 0, 0, "avx512",
     {{{12, 2}, true, 0, 50, 37}, {{12, 2}, true, 0, 50, 37}, {{12, 2}, true, 0, 50, 37}}},
    {"default", "", 0, 0, 0, "avx2",
     {{{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}}},
    {"default", "", 0, 0, 0, "neon",
     {{{6, 4}, true, 0, 50, 37}, {{6, 4}, true, 0, 50, 37}, {{6, 4}, true, 0, 50, 37}}},
    {"default", "", 0, 0, 0, "scalar",
     {{{1, 4}, false, 0, 50, 37}, {{1, 4}, false, 0, 50, 37}, {{1, 4}, false, 0, 50, 37}}},
    // AMD Zen 5 (EPYC 9005 and its desktop siblings): 48 KiB L1d, 1 MiB L2. Measured on an AMD
    // EPYC family 26 model 2 (bench/results/AMD-EPYC-family26-model2.md). Projections: the
    // tuning ranked 14 x 32 and 12 x 32 within 0.5 % of each other, and whole-process runs of the
    // service paired against each other favoured 12 x 32, kept here; for AVX2, 3 x 32 over k
    // blocks from L1 came 3 % ahead of 6 x 16. Attention: 8 x 48 for the scores (inner length
    // 32) and 6 x 64 for the context came 4 % and 3 % ahead of 12 x 32; for AVX2, 6 x 16 for
    // both, 3 x 32 reaching only 77-84 % of the peak on the scores.
    {"zen5", "AuthenticAMD", 0x1A, 0x00, 0x4F, "avx512",
     {{{12, 2}, true, 0, 50, 37}, {{8, 3}, false, 0, 50, 37}, {{6, 4}, true, 0, 50, 37}}},
    {"zen5", "AuthenticAMD", 0x1A, 0x00, 0x4F, "avx2",
     {{{3, 4}, true, KC_FROM_L1, 50, 37}, {{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}}},
};

bool is_default(const GemmConfigRow& row) { return row.vendor[0] == '\0'; }

bool for_set(const GemmConfigRow& row, const KernelSet& kernels) {
    return std::strcmp(row.kernel_set, kernels.name) == 0;
}

const GemmConfigRow* find_row(const KernelSet& kernels) {
    if (const char* wanted = gemm_config_requested(); wanted != nullptr)
        if (const GemmConfigRow* row = gemm_config_row_named(wanted, kernels); row != nullptr) return row;
    const CpuIdentity& id = cpu_identity();
    for (const GemmConfigRow& row : TABLE)
        if (!is_default(row) && for_set(row, kernels) && std::strcmp(row.vendor, id.vendor) == 0 &&
            row.family == id.family && row.model_first <= id.model && id.model <= row.model_last)
            return &row;
    for (const GemmConfigRow& row : TABLE)
        if (is_default(row) && for_set(row, kernels)) return &row;
    return nullptr;
}

}  // namespace

GemmPlan gemm_plan(const GemmConfig& config, const CpuCaches& caches, std::size_t k, std::size_t lanes) {
    GemmPlan plan{config.tile, config.prefetch, k, config.tile.rows};
    const std::size_t rows = config.tile.rows == 0 ? 1 : config.tile.rows;
    plan.tile.rows = static_cast<std::uint8_t>(rows);
    std::size_t kc = config.kc;
    if (kc == KC_FROM_L1) {
        // A tile's slab of B (its columns × kc) and its rows of A (rows × kc).
        const std::size_t bytes_per_p = (config.tile.vectors * lanes + rows) * sizeof(float);
        kc = caches.l1d * config.l1_percent / 100 / bytes_per_p;
        // At least 16 steps: each block ends by storing the tile's accumulators to C and the
        // next loads them again, a round trip that 16 multiply-adds per element hide; a tiny or
        // missing L1 reading must not give blocks of a step or two.
        kc = kc < 16 ? 16 : kc;
    }
    if (kc != 0 && kc < k) {
        // Blocks of nearly equal depth: 384 in blocks of at most 256 is 192 + 192, not 256 + 128.
        const std::size_t blocks = (k + kc - 1) / kc;
        plan.kc = (k + blocks - 1) / blocks;
    }
    const std::size_t depth = plan.kc == 0 ? 1 : plan.kc;
    std::size_t block_rows = caches.l2 * config.l2_percent / 100 / (depth * sizeof(float));
    block_rows = block_rows < rows ? rows : block_rows - block_rows % rows;
    plan.block_rows = block_rows;
    return plan;
}

GemmConfigTable gemm_config_table() { return {TABLE, sizeof(TABLE) / sizeof(TABLE[0])}; }

const GemmConfigRow* gemm_config_row_named(const char* name, const KernelSet& kernels) {
    for (const GemmConfigRow& row : TABLE)
        if (for_set(row, kernels) && std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

const GemmConfigRow& gemm_config_row(const KernelSet& kernels) {
    const GemmConfigRow* row = find_row(kernels);
    if (row == nullptr) {
        // Every kernel set has a default row; a set without one is a fault of this file.
        std::fprintf(stderr, "no product configuration for the %s kernel set\n", kernels.name);
        std::abort();
    }
    return *row;
}

const char* gemm_config_requested() {
    static const char* const wanted = [] {
        const char* value = std::getenv("EMBED_GEMM_CONFIG");
        return value != nullptr && *value != '\0' ? value : nullptr;
    }();
    return wanted;
}

bool gemm_config_request_known() {
    const char* wanted = gemm_config_requested();
    if (wanted == nullptr) return true;
    for (const GemmConfigRow& row : TABLE)
        if (std::strcmp(row.name, wanted) == 0) return true;
    return false;
}

bool gemm_tuning_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("EMBED_GEMM_TUNE");
        return value == nullptr || std::strcmp(value, "off") != 0;
    }();
    return enabled;
}

const char* gemm_use_name(GemmUse use) {
    switch (use) {
        case GemmUse::PROJECTION: return "projection";
        case GemmUse::SCORES: return "scores";
        case GemmUse::CONTEXT: return "context";
    }
    return "?";
}
