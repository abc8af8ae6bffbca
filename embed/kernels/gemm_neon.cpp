// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// NEON kernel set (Advanced SIMD, 64-bit ARM, 4 float lanes). Register tile: up to 6 rows × 16
// columns, half a panel at a time: 24 accumulators, 4 panel vectors and a broadcast of A's
// element (ld1r) fit the 32 vector registers with room for the next broadcast. Every
// accumulator lane is one output element's ordered chain of fused multiply-adds over p
// (vfmaq_f32: acc + b × a rounded once), held in a register from p = 0 to k - 1.
//
// Loop order as in the x86-64 sets: rows in blocks whose part of A stays in L2; within a block
// the panels in memory order, each passed by every row tile (both halves) before the next one,
// whose lines the first tile of each half prefetches meanwhile. Designed by the book (no ARM
// machine measured yet); the bits are checked under emulation.

#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "embed/kernels/gemm.h"

namespace {

constexpr std::size_t TILE_ROWS = 6;
constexpr std::size_t HALF = 16;
constexpr std::size_t VECTORS = HALF / 4;
// Bytes of A a row block may hold: half of a 1 MiB L2.
constexpr std::size_t ROW_BLOCK_BYTES = 384 * 1024;
constexpr std::size_t LINE = 64;

// Rows [0, R) × the first `width` (at most 16) columns of half a panel, over p = 0 .. k-1.
// While it runs, prefetch (when not null) walks one cache line per p into L2.
template <std::size_t R>
void tile(const float* a, std::size_t lda, const float* half_panel, std::size_t k, float* c, std::size_t ldc,
          std::size_t width, const char* prefetch) {
    float32x4_t acc[R][VECTORS];
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t v = 0; v < VECTORS; ++v) acc[r][v] = vdupq_n_f32(0.0f);
    for (std::size_t p = 0; p < k; ++p) {
        if (prefetch != nullptr) __builtin_prefetch(prefetch + p * LINE, 0, 2);
        const float* b = half_panel + p * PANEL_WIDTH;
        const float32x4_t b0 = vld1q_f32(b);
        const float32x4_t b1 = vld1q_f32(b + 4);
        const float32x4_t b2 = vld1q_f32(b + 8);
        const float32x4_t b3 = vld1q_f32(b + 12);
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r) {
            const float32x4_t x = vld1q_dup_f32(a + r * lda + p);
            acc[r][0] = vfmaq_f32(acc[r][0], x, b0);
            acc[r][1] = vfmaq_f32(acc[r][1], x, b1);
            acc[r][2] = vfmaq_f32(acc[r][2], x, b2);
            acc[r][3] = vfmaq_f32(acc[r][3], x, b3);
        }
    }
    if (width == HALF) {
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t v = 0; v < VECTORS; ++v) vst1q_f32(c + r * ldc + 4 * v, acc[r][v]);
        return;
    }
    for (std::size_t r = 0; r < R; ++r) {
        float row[HALF];
        for (std::size_t v = 0; v < VECTORS; ++v) vst1q_f32(row + 4 * v, acc[r][v]);
        std::memcpy(c + r * ldc, row, width * sizeof(float));
    }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t,
                        const char*);

constexpr TileFn TILES[TILE_ROWS + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

}  // namespace

void gemm_panels_neon(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                      std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m) {
    if (k == 0) {
        // An empty chain leaves +0.0f.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = panel_begin * PANEL_WIDTH; j < n && j < panel_end * PANEL_WIDTH; ++j) c[i * ldc + j] = 0.0f;
        return;
    }
    const std::size_t panel_floats = k * PANEL_WIDTH;
    std::size_t block_rows = ROW_BLOCK_BYTES / (k * sizeof(float));
    block_rows = block_rows < TILE_ROWS ? TILE_ROWS : block_rows - block_rows % TILE_ROWS;
    for (std::size_t i0 = 0; i0 < m; i0 += block_rows) {
        const std::size_t rows = m - i0 < block_rows ? m - i0 : block_rows;
        const std::size_t tiles = (rows + TILE_ROWS - 1) / TILE_ROWS;
        for (std::size_t q = panel_begin; q < panel_end; ++q) {
            const float* panel = packed_b + q * panel_floats;
            const char* next = q + 1 < panel_end ? reinterpret_cast<const char*>(panel + panel_floats) : nullptr;
            for (std::size_t half = 0; half < PANEL_WIDTH; half += HALF) {
                const std::size_t j0 = q * PANEL_WIDTH + half;
                if (j0 >= n) break;
                const std::size_t width = n - j0 < HALF ? n - j0 : HALF;
                // The next panel's k * 128 bytes: the first tile of each half prefetches half of it.
                const char* prefetch = next != nullptr ? next + (half / HALF) * k * LINE : nullptr;
                for (std::size_t t = 0, i = i0; t < tiles; ++t) {
                    const std::size_t end = i0 + (t + 1) * rows / tiles;
                    TILES[end - i](a + i * lda, lda, panel + half, k, c + i * ldc + j0, ldc, width,
                                   t == 0 ? prefetch : nullptr);
                    i = end;
                }
            }
        }
    }
}
