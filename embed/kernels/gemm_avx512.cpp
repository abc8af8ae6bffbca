// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// AVX-512F kernel set (built with -mavx512f -mfma). Register tile: up to 12 rows × 32 columns
// (24 accumulators, 2 panel vectors and a broadcast of the 32 zmm registers); the rows of a
// tile share each pair of panel loads. Every accumulator lane is one output element's ordered
// chain of fused multiply-adds over p, held in a register from p = 0 to k - 1.
//
// Loop order: rows in blocks whose part of A stays in L2; within a block the panels in memory
// order, each passed by every row tile of the block before the next panel. So the weights
// stream through once per row block (once per product at the common small row counts), in the
// order they lie in memory, while the block's rows of A stay in cache; and while the tiles work
// on one panel, the first of them prefetch the next one into L2.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"

namespace {

constexpr std::size_t TILE_ROWS = 12;
// Bytes of A a row block may hold: half of a 1 MiB L2, leaving room for the panel being passed
// and the next one arriving.
constexpr std::size_t ROW_BLOCK_BYTES = 384 * 1024;
constexpr std::size_t LINE = 64;
constexpr std::size_t PANEL_ROW_BYTES = PANEL_WIDTH * sizeof(float);  // two cache lines

// Rows [0, R) × one panel, over p = 0 .. k-1. While it runs, prefetch (when not null) walks
// `lines` cache lines per p, `stride` bytes apart, into L2.
template <std::size_t R>
void tile(const float* a, std::size_t lda, const float* panel, std::size_t k, float* c, std::size_t ldc,
          __mmask16 mask0, __mmask16 mask1, const char* prefetch, std::size_t lines) {
    __m512 acc0[R];
    __m512 acc1[R];
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
        acc0[r] = _mm512_setzero_ps();
        acc1[r] = _mm512_setzero_ps();
    }
    if (prefetch != nullptr) {
        for (std::size_t p = 0; p < k; ++p) {
            _mm_prefetch(prefetch, _MM_HINT_T1);
            if (lines == 2) _mm_prefetch(prefetch + LINE, _MM_HINT_T1);
            prefetch += lines * LINE;
            const __m512 b0 = _mm512_loadu_ps(panel + p * PANEL_WIDTH);
            const __m512 b1 = _mm512_loadu_ps(panel + p * PANEL_WIDTH + 16);
#pragma GCC unroll 12
            for (std::size_t r = 0; r < R; ++r) {
                const __m512 x = _mm512_set1_ps(a[r * lda + p]);
                acc0[r] = _mm512_fmadd_ps(x, b0, acc0[r]);
                acc1[r] = _mm512_fmadd_ps(x, b1, acc1[r]);
            }
        }
    } else {
        for (std::size_t p = 0; p < k; ++p) {
            const __m512 b0 = _mm512_loadu_ps(panel + p * PANEL_WIDTH);
            const __m512 b1 = _mm512_loadu_ps(panel + p * PANEL_WIDTH + 16);
#pragma GCC unroll 12
            for (std::size_t r = 0; r < R; ++r) {
                const __m512 x = _mm512_set1_ps(a[r * lda + p]);
                acc0[r] = _mm512_fmadd_ps(x, b0, acc0[r]);
                acc1[r] = _mm512_fmadd_ps(x, b1, acc1[r]);
            }
        }
    }
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(c + r * ldc, mask0, acc0[r]);
        _mm512_mask_storeu_ps(c + r * ldc + 16, mask1, acc1[r]);
    }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, __mmask16,
                        __mmask16, const char*, std::size_t);

constexpr TileFn TILES[TILE_ROWS + 1] = {nullptr,   tile<1>,  tile<2>, tile<3>, tile<4>,  tile<5>, tile<6>,
                                         tile<7>,   tile<8>,  tile<9>, tile<10>, tile<11>, tile<12>};

__mmask16 lane_mask(std::size_t lanes) {
    if (lanes >= 16) return static_cast<__mmask16>(0xFFFF);
    return static_cast<__mmask16>((1u << lanes) - 1u);
}

}  // namespace

void gemm_panels_avx512(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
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
        // Tiles of nearly equal height (16 rows: 8 + 8, not 12 + 4), so that no tile is left
        // with too few accumulators to hide the FMA latency.
        const std::size_t tiles = (rows + TILE_ROWS - 1) / TILE_ROWS;
        // The next panel's k * 128 bytes, prefetched by the first tile alone (two lines per p)
        // or spread over the first two (one line per p each).
        const std::size_t lines = tiles == 1 ? 2 : 1;
        for (std::size_t q = panel_begin; q < panel_end; ++q) {
            const float* panel = packed_b + q * panel_floats;
            const char* next = q + 1 < panel_end ? reinterpret_cast<const char*>(panel + panel_floats) : nullptr;
            const std::size_t j0 = q * PANEL_WIDTH;
            const std::size_t width = n - j0 < PANEL_WIDTH ? n - j0 : PANEL_WIDTH;
            const __mmask16 mask0 = lane_mask(width);
            const __mmask16 mask1 = width > 16 ? lane_mask(width - 16) : static_cast<__mmask16>(0);
            for (std::size_t t = 0, i = i0; t < tiles; ++t) {
                const std::size_t end = i0 + (t + 1) * rows / tiles;
                const char* prefetch = next != nullptr && t < 2 ? next + t * k * PANEL_ROW_BYTES / 2 : nullptr;
                TILES[end - i](a + i * lda, lda, panel, k, c + i * ldc + j0, ldc, mask0, mask1, prefetch, lines);
                i = end;
            }
        }
    }
}
