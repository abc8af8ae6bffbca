// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// AVX2 + FMA kernel set (built with -mavx2 -mfma). Register tile: up to 6 rows × 16 columns,
// half a panel at a time (12 accumulators, 2 panel vectors and a broadcast of the 16 ymm
// registers). Every accumulator lane is one output element's ordered chain of fused
// multiply-adds over p, held in a register from p = 0 to k - 1.
//
// Loop order as in the AVX-512 set: rows in blocks whose part of A stays in L2; within a block
// the panels in memory order, each passed by every row tile (both halves) before the next one,
// whose lines the first tile of each half prefetches into L2 meanwhile.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"

namespace {

constexpr std::size_t TILE_ROWS = 6;
constexpr std::size_t HALF = 16;
// Bytes of A a row block may hold: half of a 1 MiB L2.
constexpr std::size_t ROW_BLOCK_BYTES = 384 * 1024;
constexpr std::size_t LINE = 64;

// Lane masks for maskload/maskstore: entry w has its first w lanes set.
alignas(32) const std::int32_t MASK_SOURCE[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

__m256i lane_mask(std::size_t lanes) {
    const std::size_t w = lanes > 8 ? 8 : lanes;
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(MASK_SOURCE + 8 - w));
}

// Rows [0, R) × half a panel, over p = 0 .. k-1. While it runs, prefetch (when not null)
// walks one cache line per p into L2.
template <std::size_t R>
void tile(const float* a, std::size_t lda, const float* half_panel, std::size_t k, float* c, std::size_t ldc,
          __m256i mask0, __m256i mask1, const char* prefetch) {
    __m256 acc0[R];
    __m256 acc1[R];
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
        acc0[r] = _mm256_setzero_ps();
        acc1[r] = _mm256_setzero_ps();
    }
    if (prefetch != nullptr) {
        for (std::size_t p = 0; p < k; ++p) {
            _mm_prefetch(prefetch + p * LINE, _MM_HINT_T1);
            const __m256 b0 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH);
            const __m256 b1 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH + 8);
#pragma GCC unroll 6
            for (std::size_t r = 0; r < R; ++r) {
                const __m256 x = _mm256_broadcast_ss(a + r * lda + p);
                acc0[r] = _mm256_fmadd_ps(x, b0, acc0[r]);
                acc1[r] = _mm256_fmadd_ps(x, b1, acc1[r]);
            }
        }
    } else {
        for (std::size_t p = 0; p < k; ++p) {
            const __m256 b0 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH);
            const __m256 b1 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH + 8);
#pragma GCC unroll 6
            for (std::size_t r = 0; r < R; ++r) {
                const __m256 x = _mm256_broadcast_ss(a + r * lda + p);
                acc0[r] = _mm256_fmadd_ps(x, b0, acc0[r]);
                acc1[r] = _mm256_fmadd_ps(x, b1, acc1[r]);
            }
        }
    }
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
        _mm256_maskstore_ps(c + r * ldc, mask0, acc0[r]);
        _mm256_maskstore_ps(c + r * ldc + 8, mask1, acc1[r]);
    }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, __m256i, __m256i,
                        const char*);

constexpr TileFn TILES[TILE_ROWS + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

}  // namespace

void gemm_panels_avx2(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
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
                const __m256i mask0 = lane_mask(width);
                const __m256i mask1 = lane_mask(width > 8 ? width - 8 : 0);
                // The next panel's k * 128 bytes: the first tile of each half prefetches half of it.
                const char* prefetch = next != nullptr ? next + (half / HALF) * k * LINE : nullptr;
                for (std::size_t t = 0, i = i0; t < tiles; ++t) {
                    const std::size_t end = i0 + (t + 1) * rows / tiles;
                    TILES[end - i](a + i * lda, lda, panel + half, k, c + i * ldc + j0, ldc, mask0, mask1,
                                   t == 0 ? prefetch : nullptr);
                    i = end;
                }
            }
        }
    }
}
