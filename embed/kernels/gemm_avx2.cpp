// AVX2 + FMA kernel set (built with -mavx2 -mfma). Register tile: up to 6 rows × 16 columns,
// half a panel at a time (12 accumulators, 2 panel vectors and a broadcast of the 16 ymm
// registers). Every accumulator lane is one output element's ordered chain of fused
// multiply-adds over p.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"

namespace {

constexpr std::size_t TILE_ROWS = 6;
constexpr std::size_t HALF = 16;
// Inner-index block; partial sums go back to C as floats and continue from there.
constexpr std::size_t K_BLOCK = 384;

// Lane masks for maskload/maskstore: entry w has its first w lanes set.
alignas(32) const std::int32_t MASK_SOURCE[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

__m256i lane_mask(std::size_t lanes) {
    const std::size_t w = lanes > 8 ? 8 : lanes;
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(MASK_SOURCE + 8 - w));
}

template <std::size_t R>
void tile(const float* a, std::size_t lda, const float* half_panel, std::size_t p_begin, std::size_t p_end, float* c,
          std::size_t ldc, __m256i mask0, __m256i mask1, bool first) {
    __m256 acc0[R];
    __m256 acc1[R];
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
        if (first) {
            acc0[r] = _mm256_setzero_ps();
            acc1[r] = _mm256_setzero_ps();
        } else {
            acc0[r] = _mm256_maskload_ps(c + r * ldc, mask0);
            acc1[r] = _mm256_maskload_ps(c + r * ldc + 8, mask1);
        }
    }
    for (std::size_t p = p_begin; p < p_end; ++p) {
        const __m256 b0 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH);
        const __m256 b1 = _mm256_loadu_ps(half_panel + p * PANEL_WIDTH + 8);
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r * lda + p);
            acc0[r] = _mm256_fmadd_ps(x, b0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(x, b1, acc1[r]);
        }
    }
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
        _mm256_maskstore_ps(c + r * ldc, mask0, acc0[r]);
        _mm256_maskstore_ps(c + r * ldc + 8, mask1, acc1[r]);
    }
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t,
                        __m256i, __m256i, bool);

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
    for (std::size_t p0 = 0; p0 < k; p0 += K_BLOCK) {
        const std::size_t p1 = k - p0 < K_BLOCK ? k : p0 + K_BLOCK;
        const bool first = p0 == 0;
        for (std::size_t q = panel_begin; q < panel_end; ++q) {
            const float* panel = packed_b + q * k * PANEL_WIDTH;
            for (std::size_t half = 0; half < PANEL_WIDTH; half += HALF) {
                const std::size_t j0 = q * PANEL_WIDTH + half;
                if (j0 >= n) break;
                const std::size_t width = n - j0 < HALF ? n - j0 : HALF;
                const __m256i mask0 = lane_mask(width);
                const __m256i mask1 = lane_mask(width > 8 ? width - 8 : 0);
                std::size_t i = 0;
                for (; i + TILE_ROWS <= m; i += TILE_ROWS)
                    tile<TILE_ROWS>(a + i * lda, lda, panel + half, p0, p1, c + i * ldc + j0, ldc, mask0, mask1, first);
                if (i < m)
                    TILES[m - i](a + i * lda, lda, panel + half, p0, p1, c + i * ldc + j0, ldc, mask0, mask1, first);
            }
        }
    }
}
