// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The choices a kernel set's product makes, as data: the register tile and the cache blocks.
//
// One driver (gemm_driver.h) runs every product; what it does on a given CPU is one GemmConfig:
// the tile's rows and vector columns, whether the first tile of a panel prefetches the next one,
// and how the inner index and the rows are blocked. The blocks are not fixed byte counts but
// shares of the caches this CPU reports (gemm_caches), so a row written for one core carries
// over to a sibling with other cache sizes. None of it changes a bit: every element is one FMA
// chain over p from +0.0f whatever the tile and the blocks (a k block ends by storing the
// accumulator to C as a float and the next one loads it again, which continues the same chain).
//
// The table (gemm_config.cpp) has one row per microarchitecture measured by `bench_engine
// --tune`, keyed by CPUID vendor, family and model, with a configuration per vector kernel set;
// a CPU that no row names gets the default row. The choice is made once per kernel set
// (gemm_config_for); EMBED_GEMM_CONFIG=<row name> overrides it, for tests and benchmarks.
//
// Plain declarations only: the ISA files include this header.

#include <cstddef>
#include <cstdint>

struct KernelSet;

// A register tile: `rows` rows of A times `vectors` vectors of the kernel set's lanes.
struct GemmTileShape {
    std::uint8_t rows;
    std::uint8_t vectors;
};

// One kernel set's product choices on one microarchitecture.
struct GemmConfig {
    GemmTileShape tile;
    bool prefetch;  // the first row tile over a panel slab prefetches the next slab into L2
    // The inner index in blocks of at most this many (0: whole, each tile's chains stay in
    // registers over all of k). KC_FROM_L1: as many as keep one tile's slab of packed B and its
    // rows of A within l1_share of the L1 data cache.
    std::uint16_t kc;
    std::uint8_t l1_percent;  // share of L1 for a tile's B slab and A rows (with KC_FROM_L1)
    std::uint8_t l2_percent;  // share of L2 for a row block's part of A
};
inline constexpr std::uint16_t KC_FROM_L1 = 0xFFFF;

// Per-core data cache sizes in bytes, from CPUID (leaf 4 on Intel; 0x8000001D, or the older
// 0x80000005 / 0x80000006 where a hypervisor hides it, on AMD), or the defaults below when the
// CPU reports none. Read once.
struct GemmCaches {
    std::size_t l1d;
    std::size_t l2;
};
inline constexpr GemmCaches DEFAULT_CACHES{32 * 1024, 1024 * 1024};
const GemmCaches& gemm_caches();

// What CPUID says the CPU is: the vendor string and the display family and model.
struct CpuIdentity {
    char vendor[13];
    unsigned family;
    unsigned model;
};
const CpuIdentity& cpu_identity();

// The sizes one product runs with, resolved from a config, the caches and the inner length.
struct GemmPlan {
    GemmTileShape tile;
    bool prefetch;
    std::size_t kc;          // inner-index block, 1 .. k (k when not blocked)
    std::size_t block_rows;  // rows per row block, a multiple of the tile's rows
};
GemmPlan gemm_plan(const GemmConfig& config, const GemmCaches& caches, std::size_t k, std::size_t lanes);

// What a product is for. The projections stream a weight matrix from memory past a few to a
// few hundred rows, over an inner index of 384 or 1,536. The attention products work on one
// head's operands in cache: the scores over an inner index of the head size (32 for the served
// shape: short chains, so a tile's loads and stores of C weigh), the context over the sequence
// length. The best tile and blocks differ between them.
enum class GemmUse : std::uint8_t { PROJECTION, SCORES, CONTEXT };
inline constexpr GemmUse GEMM_USES[] = {GemmUse::PROJECTION, GemmUse::SCORES, GemmUse::CONTEXT};
const char* gemm_use_name(GemmUse use);

// A kernel set's configurations, one per use.
struct GemmConfigs {
    GemmConfig projection;
    GemmConfig scores;
    GemmConfig context;
    const GemmConfig& operator[](GemmUse use) const {
        return use == GemmUse::SCORES ? scores : use == GemmUse::CONTEXT ? context : projection;
    }
};

// One row of the table: a microarchitecture (vendor, family, models first .. last) and its
// configurations for the AVX-512 and the AVX2 set. The portable set has one fixed configuration.
struct GemmConfigRow {
    const char* name;  // what bench output and EMBED_GEMM_CONFIG call it
    const char* vendor;
    unsigned family;
    unsigned model_first, model_last;
    GemmConfigs avx512;
    GemmConfigs avx2;
};

// Every row of the table, the default (for CPUs no row names) first.
struct GemmConfigTable {
    const GemmConfigRow* rows;
    std::size_t count;
};
GemmConfigTable gemm_config_table();

// The row this CPU matches (EMBED_GEMM_CONFIG first, when it names a row), chosen once.
const GemmConfigRow& gemm_config_row();
// That row's configuration for a kernel set and a use; gemm_config_of gives any row's.
const GemmConfig& gemm_config_for(const KernelSet& kernels, GemmUse use);
const GemmConfig& gemm_config_of(const GemmConfigRow& row, const KernelSet& kernels, GemmUse use);

// The tile shapes a kernel set's driver is instantiated for (its file lists them); a config
// whose tile is not among them runs with the first.
struct GemmTileList {
    const GemmTileShape* shapes;
    std::size_t count;
    std::size_t lanes;  // floats per vector
};
