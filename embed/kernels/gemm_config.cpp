// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The table of product configurations per microarchitecture, the cache sizes CPUID reports, and
// the choice of a row for this CPU.

#include "embed/kernels/gemm_config.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define EMBED_HAS_CPUID 1
#endif

#include <cstdlib>
#include <cstring>

#include "embed/kernels/kernel_set.h"

namespace {

// Rows of the table. Each was measured on its microarchitecture with `bench_engine --tune`,
// which prints the row to add here; the default row is the configuration the products had before
// there was a table (12 × 32 and 6 × 16 tiles over the whole inner index, a row block's A within
// 37 % of L2), kept for CPUs nobody has measured.
//   {name, vendor, family, models first .. last,
//    avx512 {projection {{rows, vectors}, prefetch, kc, l1 %, l2 %}, scores {...}, context {...}},
//    avx2 {projection {...}, scores {...}, context {...}}}
const GemmConfigRow TABLE[] = {
    {"default", "", 0, 0, 0,
     {{{12, 2}, true, 0, 50, 37}, {{12, 2}, true, 0, 50, 37}, {{12, 2}, true, 0, 50, 37}},
     {{{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}}},
    // AMD Zen 5 (EPYC 9005 and its desktop siblings): 48 KiB L1d, 1 MiB L2. Measured on an AMD
    // EPYC family 26 model 2 (bench/results/AMD-EPYC-family26-model2.md). Projections: the
    // tuning ranked 14 x 32 and 12 x 32 within 0.5 % of each other, and whole-process runs of the
    // service paired against each other favoured 12 x 32, kept here; for AVX2, 3 x 32 over k
    // blocks from L1 came 3 % ahead of 6 x 16. Attention: 8 x 48 for the scores (inner length
    // 32) and 6 x 64 for the context came 4 % and 3 % ahead of 12 x 32; for AVX2, 6 x 16 for
    // both, 3 x 32 reaching only 77-84 % of the peak on the scores.
    {"zen5", "AuthenticAMD", 0x1A, 0x00, 0x4F,
     {{{12, 2}, true, 0, 50, 37}, {{8, 3}, false, 0, 50, 37}, {{6, 4}, true, 0, 50, 37}},
     {{{3, 4}, true, KC_FROM_L1, 50, 37}, {{6, 2}, true, 0, 50, 37}, {{6, 2}, true, 0, 50, 37}}},
};

// The portable set's one configuration: a row and a panel at a time, the inner index whole.
constexpr GemmConfig SCALAR_CONFIG{{1, 4}, false, 0, 50, 37};

// The NEON set's one configuration until an ARM core has been measured (the rows above are x86
// microarchitectures): 6 rows × 16 columns over the whole inner index, prefetching, a row
// block's A within 37 % of L2 (the default sizes: no CPUID here).
constexpr GemmConfig NEON_CONFIG{{6, 4}, true, 0, 50, 37};

#if defined(EMBED_HAS_CPUID)
// Bytes of one cache described by CPUID leaf 4 or 0x8000001D (the same layout): ways × partitions
// × line size × sets.
std::size_t cache_bytes(unsigned ebx, unsigned ecx) {
    const std::size_t line = (ebx & 0xFFFu) + 1;
    const std::size_t partitions = ((ebx >> 12) & 0x3FFu) + 1;
    const std::size_t ways = ((ebx >> 22) & 0x3FFu) + 1;
    const std::size_t sets = static_cast<std::size_t>(ecx) + 1;
    return line * partitions * ways * sets;
}

// L1 data and L2 from the deterministic cache leaf (4 or 0x8000001D); 0 where it says nothing.
GemmCaches caches_from_leaf(unsigned leaf) {
    GemmCaches found{0, 0};
    for (unsigned index = 0; index < 16; ++index) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid_count(leaf, index, eax, ebx, ecx, edx);
        const unsigned type = eax & 0x1Fu;  // 0 none (the end), 1 data, 2 instruction, 3 unified
        if (type == 0) break;
        const unsigned level = (eax >> 5) & 0x7u;
        if (level == 1 && type == 1) found.l1d = cache_bytes(ebx, ecx);
        if (level == 2 && (type == 3 || type == 1)) found.l2 = cache_bytes(ebx, ecx);
    }
    return found;
}

GemmCaches detect_caches() {
    GemmCaches caches = DEFAULT_CACHES;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    const unsigned max_extended = __get_cpuid_max(0x80000000u, nullptr);
    GemmCaches found{0, 0};
    if (std::strcmp(cpu_identity().vendor, "GenuineIntel") == 0 && max_leaf >= 4) {
        found = caches_from_leaf(4);
    } else if (std::strcmp(cpu_identity().vendor, "AuthenticAMD") == 0) {
        // 0x8000001D exists when CPUID 0x80000001 ECX bit 22 (topology extensions) is set.
        if (max_extended >= 0x8000001Du && __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 &&
            (ecx & (1u << 22)) != 0)
            found = caches_from_leaf(0x8000001Du);
        // The older leaves: L1d KiB in 0x80000005 ECX[31:24], L2 KiB in 0x80000006 ECX[31:16].
        if (found.l1d == 0 && max_extended >= 0x80000005u && __get_cpuid(0x80000005u, &eax, &ebx, &ecx, &edx) != 0)
            found.l1d = static_cast<std::size_t>(ecx >> 24) * 1024;
        if (found.l2 == 0 && max_extended >= 0x80000006u && __get_cpuid(0x80000006u, &eax, &ebx, &ecx, &edx) != 0)
            found.l2 = static_cast<std::size_t>(ecx >> 16) * 1024;
    }
    if (found.l1d != 0) caches.l1d = found.l1d;
    if (found.l2 != 0) caches.l2 = found.l2;
    return caches;
}

CpuIdentity detect_identity() {
    CpuIdentity id{};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return id;
    std::memcpy(id.vendor, &ebx, 4);
    std::memcpy(id.vendor + 4, &edx, 4);
    std::memcpy(id.vendor + 8, &ecx, 4);
    id.vendor[12] = '\0';
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return id;
    const unsigned base_family = (eax >> 8) & 0xFu;
    const unsigned base_model = (eax >> 4) & 0xFu;
    id.family = base_family == 0xF ? base_family + ((eax >> 20) & 0xFFu) : base_family;
    id.model = base_family == 0x6 || base_family == 0xF ? base_model + (((eax >> 16) & 0xFu) << 4) : base_model;
    return id;
}

#else
// No CPUID here: the default sizes, and an identity no row names.
GemmCaches detect_caches() { return DEFAULT_CACHES; }
CpuIdentity detect_identity() { return CpuIdentity{}; }
#endif

const GemmConfigRow* matching_row() {
    const char* wanted = std::getenv("EMBED_GEMM_CONFIG");
    if (wanted != nullptr && *wanted != '\0')
        for (const GemmConfigRow& row : TABLE)
            if (std::strcmp(row.name, wanted) == 0) return &row;
    const CpuIdentity& id = cpu_identity();
    for (const GemmConfigRow& row : TABLE)
        if (std::strcmp(row.vendor, id.vendor) == 0 && row.family == id.family && row.model_first <= id.model &&
            id.model <= row.model_last)
            return &row;
    return &TABLE[0];
}

}  // namespace

const GemmCaches& gemm_caches() {
    static const GemmCaches caches = detect_caches();
    return caches;
}

const CpuIdentity& cpu_identity() {
    static const CpuIdentity id = detect_identity();
    return id;
}

GemmPlan gemm_plan(const GemmConfig& config, const GemmCaches& caches, std::size_t k, std::size_t lanes) {
    GemmPlan plan{config.tile, config.prefetch, k, config.tile.rows};
    const std::size_t rows = config.tile.rows == 0 ? 1 : config.tile.rows;
    plan.tile.rows = static_cast<std::uint8_t>(rows);
    std::size_t kc = config.kc;
    if (kc == KC_FROM_L1) {
        // A tile's slab of B (its columns × kc) and its rows of A (rows × kc).
        const std::size_t bytes_per_p = (config.tile.vectors * lanes + rows) * sizeof(float);
        kc = caches.l1d * config.l1_percent / 100 / bytes_per_p;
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

const GemmConfigRow& gemm_config_row() {
    static const GemmConfigRow* const row = matching_row();
    return *row;
}

const GemmConfig& gemm_config_of(const GemmConfigRow& row, const KernelSet& kernels, GemmUse use) {
    if (std::strcmp(kernels.name, "avx512") == 0) return row.avx512[use];
    if (std::strcmp(kernels.name, "avx2") == 0) return row.avx2[use];
    if (std::strcmp(kernels.name, "neon") == 0) return NEON_CONFIG;
    return SCALAR_CONFIG;
}

const char* gemm_use_name(GemmUse use) {
    switch (use) {
        case GemmUse::PROJECTION: return "projection";
        case GemmUse::SCORES: return "scores";
        case GemmUse::CONTEXT: return "context";
    }
    return "?";
}

const GemmConfig& gemm_config_for(const KernelSet& kernels, GemmUse use) {
    return gemm_config_of(gemm_config_row(), kernels, use);
}
