// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The portable kernel set and the reference loop. Both use std::fma, so their bits equal the
// vector sets' fused multiply-adds on every machine.

#include <cmath>
#include <cstddef>

#include "embed/kernels/gemm.h"

void gemm_reference(const float* a, std::size_t lda, const float* b, std::size_t b_row_stride,
                    std::size_t b_column_stride, float* c, std::size_t ldc, std::size_t m, std::size_t n,
                    std::size_t k) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (std::size_t p = 0; p < k; ++p) acc = std::fma(a[i * lda + p], b[p * b_row_stride + j * b_column_stride], acc);
            c[i * ldc + j] = acc;
        }
    }
}

// One row at a time over a panel: PANEL_WIDTH accumulators, each its own ordered chain.
void gemm_panels_scalar(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                        std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m) {
    for (std::size_t q = panel_begin; q < panel_end; ++q) {
        const float* panel = packed_b + q * k * PANEL_WIDTH;
        const std::size_t j0 = q * PANEL_WIDTH;
        const std::size_t width = n - j0 < PANEL_WIDTH ? n - j0 : PANEL_WIDTH;
        for (std::size_t i = 0; i < m; ++i) {
            float acc[PANEL_WIDTH] = {};
            const float* row = a + i * lda;
            for (std::size_t p = 0; p < k; ++p) {
                const float x = row[p];
                const float* b = panel + p * PANEL_WIDTH;
                for (std::size_t j = 0; j < PANEL_WIDTH; ++j) acc[j] = std::fma(x, b[j], acc[j]);
            }
            for (std::size_t j = 0; j < width; ++j) c[i * ldc + j0 + j] = acc[j];
        }
    }
}
