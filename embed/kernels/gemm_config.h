// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The choices a kernel set's product makes, as data: the register tile and the cache blocks.
//
// One driver (gemm_driver.h) runs every product; what it does on a given CPU is one GemmConfig:
// the tile's rows and vector columns, whether the first tile of a panel prefetches the next one,
// and how the inner index and the rows are blocked. The blocks are not fixed byte counts but
// shares of the caches this CPU reports (cpu_caches, cpu_features.h), so a row written for one core carries
// over to a sibling with other cache sizes. None of it changes a bit: every element is one FMA
// chain over p from +0.0f whatever the tile and the blocks (a k block ends by storing the
// accumulator to C as a float and the next one loads it again, which continues the same chain).
//
// The table (gemm_config.cpp) has a row per (microarchitecture, kernel set) measured by
// `bench_engine --tune`, keyed by the CPU's vendor, family and model; a CPU that no row names
// gets its kernel set's default row. A row is where the products start: when an encoder is
// prepared, each of its products gets its plan from the row, and while it serves, each tunes
// itself among candidates the row seeds (gemm_product.h). EMBED_GEMM_CONFIG=<row name> names the
// seed row (or, with EMBED_GEMM_TUNE=off, the row pinned): benchmarks use it to compare rows on
// one CPU, and a host may pin a row it has measured.
//
// Plain declarations only: the ISA files include this header.

#include <cstddef>
#include <cstdint>

#include "embed/kernels/cpu_features.h"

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

// The sizes one product runs with, resolved from a config, the caches and the inner length.
struct GemmPlan {
    GemmTileShape tile;
    bool prefetch;
    std::size_t kc;          // inner-index block, 1 .. k (k when not blocked)
    std::size_t block_rows;  // rows per row block, a multiple of the tile's rows
};
GemmPlan gemm_plan(const GemmConfig& config, const CpuCaches& caches, std::size_t k, std::size_t lanes);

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

// One row of the table: a microarchitecture (vendor, family, models first .. last) and a kernel
// set, with that set's configurations there. An ARM core or a new kernel set adds rows.
struct GemmConfigRow {
    const char* name;  // the microarchitecture, as bench output and EMBED_GEMM_CONFIG call it
    const char* vendor;  // cpu_identity().vendor; "" in the default rows, which match any CPU
    unsigned family;
    unsigned model_first, model_last;
    const char* kernel_set;  // KernelSet::name
    GemmConfigs configs;
};

// Every row of the table, each kernel set's default row (for CPUs no row names) among them.
struct GemmConfigTable {
    const GemmConfigRow* rows;
    std::size_t count;
};
GemmConfigTable gemm_config_table();

// The row for a kernel set on this CPU: the one EMBED_GEMM_CONFIG names, when it names a row
// of that set; else the one that matches the CPU; else the set's default row. Looked up once,
// when an encoder is prepared (and by tests and benchmarks), never per product.
const GemmConfigRow& gemm_config_row(const KernelSet& kernels);
// The row of that name for the kernel set, or null.
const GemmConfigRow* gemm_config_row_named(const char* name, const KernelSet& kernels);

// EMBED_GEMM_CONFIG, read once: null when unset or empty.
const char* gemm_config_requested();
// Whether EMBED_GEMM_CONFIG is unset or names a row of the table (of any kernel set). The
// service then falls back to the CPU's row; tests and benchmarks refuse to run.
bool gemm_config_request_known();
// Whether the products tune themselves while serving (gemm_product.h): yes unless
// EMBED_GEMM_TUNE=off, which pins each product to its row's configuration. Read once.
bool gemm_tuning_enabled();

// One tile shape's product over a block of panels: for rows 0 .. m-1 and the columns of panels
// [panel_begin, panel_end), C[i][j] = the ordered chain over A's row i (row stride lda) and B's
// column j (packed, k rows, n columns in all), with the plan's blocks (its tile must be the
// shape's). Columns at or past n are not written. With a bias (n floats, else null), C[i][j] =
// that chain's float + bias[j], the addition rounded on its own: added in the tile's registers
// as its last inner block stores them, the same bits as a pass over C after.
using GemmPanelsFn = void (*)(const GemmPlan& plan, const float* a, std::size_t lda, const float* packed_b,
                              std::size_t k, std::size_t n, std::size_t panel_begin, std::size_t panel_end, float* c,
                              std::size_t ldc, std::size_t m, const float* bias);

// The tile shapes a kernel set's driver is instantiated for (its file lists them), each with
// its product. A configuration whose tile is not among them cannot run: resolving it fails
// (gemm_product.h).
struct GemmTileList {
    const GemmTileShape* shapes;
    const GemmPanelsFn* runs;  // runs[i] computes with shapes[i]
    std::size_t count;
    std::size_t lanes;  // floats per vector
};
