// AVX-512F kernel set (built with -mavx512f -mfma). Register tile: up to 12 rows × 32 columns
// (24 accumulators, 2 panel vectors and a broadcast of the 32 zmm registers); the rows of a
// tile share each pair of panel loads. Every accumulator lane is one output element's ordered
// chain of fused multiply-adds over p.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"

namespace {

constexpr std::size_t TILE_ROWS = 12;
// Inner-index block: a block of A rows [m, K_BLOCK] stays in L2 while every panel passes;
// partial sums go back to C as floats and continue from there, which keeps each chain intact.
constexpr std::size_t K_BLOCK = 128;

template <std::size_t R>
void tile(const float* a, std::size_t lda, const float* panel, std::size_t p_begin, std::size_t p_end, float* c,
          std::size_t ldc, __mmask16 mask0, __mmask16 mask1, bool first) {
    __m512 acc0[R];
    __m512 acc1[R];
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
        if (first) {
            acc0[r] = _mm512_setzero_ps();
            acc1[r] = _mm512_setzero_ps();
        } else {
            acc0[r] = _mm512_maskz_loadu_ps(mask0, c + r * ldc);
            acc1[r] = _mm512_maskz_loadu_ps(mask1, c + r * ldc + 16);
        }
    }
    for (std::size_t p = p_begin; p < p_end; ++p) {
        const __m512 b0 = _mm512_loadu_ps(panel + p * PANEL_WIDTH);
        const __m512 b1 = _mm512_loadu_ps(panel + p * PANEL_WIDTH + 16);
#pragma GCC unroll 12
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + p]);
            acc0[r] = _mm512_fmadd_ps(x, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(x, b1, acc1[r]);
        }
    }
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(c + r * ldc, mask0, acc0[r]);
        _mm512_mask_storeu_ps(c + r * ldc + 16, mask1, acc1[r]);
    }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t,
                        __mmask16, __mmask16, bool);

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
    for (std::size_t p0 = 0; p0 < k; p0 += K_BLOCK) {
        const std::size_t p1 = k - p0 < K_BLOCK ? k : p0 + K_BLOCK;
        const bool first = p0 == 0;
        for (std::size_t q = panel_begin; q < panel_end; ++q) {
            const float* panel = packed_b + q * k * PANEL_WIDTH;
            const std::size_t j0 = q * PANEL_WIDTH;
            const std::size_t width = n - j0 < PANEL_WIDTH ? n - j0 : PANEL_WIDTH;
            const __mmask16 mask0 = lane_mask(width);
            const __mmask16 mask1 = width > 16 ? lane_mask(width - 16) : static_cast<__mmask16>(0);
            // Rows in ceil(m / TILE_ROWS) tiles of nearly equal height (16 rows: 8 + 8, not 12 + 4),
            // so that no tile is left with too few accumulators to hide the FMA latency.
            const std::size_t tiles = (m + TILE_ROWS - 1) / TILE_ROWS;
            for (std::size_t t = 0, i = 0; t < tiles; ++t) {
                const std::size_t end = (t + 1) * m / tiles;
                TILES[end - i](a + i * lda, lda, panel, p0, p1, c + i * ldc + j0, ldc, mask0, mask1, first);
                i = end;
            }
        }
    }
}
