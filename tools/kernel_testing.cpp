// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/kernel_testing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "embed/kernels/cpu_features.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/kernel_types.h"

// Slow, plain forms that the kernel sets are compared with, and thin adapters over the embed
// kernels. gemm_reference stands alone as a triple loop, while the other functions derive a
// constant or configuration on each call and pass it to the shared code.
void gemm_reference(const float* a, std::size_t lda, const float* b, std::size_t b_row_stride,
                    std::size_t b_column_stride, float* c, std::size_t ldc, std::size_t m, std::size_t n,
                    std::size_t k) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // C is overwritten, not added to; with k = 0 each element becomes +0.
            float acc = 0.0f;
            // A [k, n] matrix stored by rows uses strides n and 1; the transpose of an [n, k] one
            // uses 1 and k.
            for (std::size_t p = 0; p < k; ++p) acc = std::fma(a[i * lda + p], b[p * b_row_stride + j * b_column_stride], acc);
            c[i * ldc + j] = acc;
        }
    }
}

void gemm_packed_block(const KernelSet& kernels, const GemmConfig& config, std::size_t part, std::size_t parts,
                       const float* a, std::size_t lda, std::size_t m, const float* packed_b, std::size_t k,
                       std::size_t n, float* c, std::size_t ldc, const float* bias) {
    GemmChoice choice{};
    if (!gemm_choice(kernels, config, choice)) {
        std::fprintf(stderr, "the %s kernel set has no %u x %u tile\n", kernels.name, config.tile.rows,
                     config.tile.vectors);
        std::abort();
    }
    // The plan needs choice.lanes, so gemm_choice has to succeed first.
    gemm_packed_block(choice, gemm_plan(config, cpu_caches(), k, choice.lanes), part, parts, a, lda, m, packed_b, k,
                      n, c, ldc, bias);
}

void layer_normalize(const float* x, const float* gamma, const float* beta, double eps, float* out, std::size_t rows,
                     std::size_t n) {
    layer_normalize_rows_scalar(x, gamma, beta, layer_norm_epsilon(eps), out, rows, n);
}

void scale_scores(float* s, std::size_t count, std::uint64_t d) { scale_scores_by(s, count, score_scale(d)); }
