// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Packing, and the split of a product into blocks for the members of a parallel region.

#include "embed/kernels/gemm.h"

#include <algorithm>
#include <cstring>

namespace {

// Lays B out in zero-padded panels and cuts a product into blocks that share no output element.
// pack_panels fills a buffer sized by packed_panel_floats; gemm_choice finds the tile function for
// a configuration, and gemm_packed_block runs one block through it. Members must all pass the same
// part count, since each works out its own block from it alone.
std::size_t panel_count(std::size_t n) { return (n + PANEL_WIDTH - 1) / PANEL_WIDTH; }

// Products below this many multiply-adds run on one member: waking a worker costs a few
// microseconds, about what 100,000 multiply-adds take (an 8-token attention product has 2,048).
constexpr std::size_t INLINE_MULTIPLY_ADDS = 100'000;

}  // namespace

std::size_t packed_panel_floats(std::size_t k, std::size_t n) { return panel_count(n) * k * PANEL_WIDTH; }

void pack_panels(const float* b, std::size_t b_row_stride, std::size_t b_column_stride, std::size_t k, std::size_t n,
                 float* out) {
    for (std::size_t q = 0; q < panel_count(n); ++q) {
        float* panel = out + q * k * PANEL_WIDTH;
        const std::size_t j0 = q * PANEL_WIDTH;
        const std::size_t width = std::min(PANEL_WIDTH, n - j0);
        for (std::size_t p = 0; p < k; ++p) {
            float* dst = panel + p * PANEL_WIDTH;
            const float* src = b + p * b_row_stride + j0 * b_column_stride;
            if (b_column_stride == 1) std::memcpy(dst, src, width * sizeof(float));
            else for (std::size_t j = 0; j < width; ++j) dst[j] = src[j * b_column_stride];
            // The tiles load whole vectors from a panel even at the right edge, so the lanes past
            // n must hold initialized floats.
            std::fill(dst + width, dst + PANEL_WIDTH, 0.0f);
        }
    }
}

GemmBlock gemm_block_extent(std::size_t part, std::size_t parts, std::size_t m, std::size_t n) {
    // When gemm_parts gives 1, members with a higher index get an empty block and do nothing.
    if (m == 0 || n == 0 || part >= parts) return {0, 0, 0, 0};
    const std::size_t panels = panel_count(n);
    if (panels >= parts) {
        // Each end is the next part's begin, so the blocks neither overlap nor leave gaps: 5
        // panels in 2 parts give [0, 2) and [2, 5).
        const std::size_t begin = part * panels / parts;
        const std::size_t end = (part + 1) * panels / parts;
        return {0, m, begin * PANEL_WIDTH, std::min(end * PANEL_WIDTH, n)};
    }
    // Blocks can be empty here: 3 rows in 4 parts leave part 0 with [0, 0).
    return {part * m / parts, (part + 1) * m / parts, 0, n};
}

std::size_t gemm_parts(std::size_t m, std::size_t n, std::size_t k, std::size_t members) {
    return m * n * k < INLINE_MULTIPLY_ADDS ? 1 : members;
}

// Leaves out untouched when no shape matches exactly.
bool gemm_choice(const KernelSet& kernels, const GemmConfig& config, GemmChoice& out) {
    const GemmTileList tiles = kernels.gemm_tiles();
    for (std::size_t t = 0; t < tiles.count; ++t) {
        if (tiles.shapes[t].rows != config.tile.rows || tiles.shapes[t].vectors != config.tile.vectors) continue;
        out = GemmChoice{config, tiles.runs[t], tiles.lanes};
        return true;
    }
    return false;
}

void gemm_packed_block(const GemmChoice& choice, const GemmPlan& plan, std::size_t part, std::size_t parts,
                       const float* a, std::size_t lda, std::size_t m, const float* packed_b, std::size_t k,
                       std::size_t n, float* c, std::size_t ldc, const float* bias) {
    const GemmBlock b = gemm_block_extent(part, parts, m, n);
    if (b.empty()) return;
    // Only A and C move to the block's first row; packed_b, c's columns and bias are indexed from
    // panel 0 by the run. The end rounds up because column_end may stop at n inside a panel.
    choice.run(plan, a + b.row_begin * lda, lda, packed_b, k, n, b.column_begin / PANEL_WIDTH,
               (b.column_end + PANEL_WIDTH - 1) / PANEL_WIDTH, c + b.row_begin * ldc, ldc, b.row_end - b.row_begin, bias);
}
