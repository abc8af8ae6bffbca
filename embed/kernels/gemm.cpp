// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Packing, and the split of a product over the worker pool.

#include "embed/kernels/gemm.h"

#include <algorithm>
#include <cstring>

#include "common/worker_pool.h"

namespace {

std::size_t panel_count(std::size_t n) { return (n + PANEL_WIDTH - 1) / PANEL_WIDTH; }

// Products below this many multiply-adds run on the caller: waking a worker costs a few
// microseconds, about what 100,000 multiply-adds take (an 8-token attention product has 2,048).
constexpr std::size_t INLINE_MULTIPLY_ADDS = 100'000;

}  // namespace

std::size_t packed_panel_floats(std::size_t k, std::size_t n) { return panel_count(n) * k * PANEL_WIDTH; }

void pack_panels_transposed(const float* w, std::size_t ldw, std::size_t n, std::size_t k, float* out) {
    for (std::size_t q = 0; q < panel_count(n); ++q) {
        float* panel = out + q * k * PANEL_WIDTH;
        const std::size_t j0 = q * PANEL_WIDTH;
        const std::size_t width = std::min(PANEL_WIDTH, n - j0);
        for (std::size_t p = 0; p < k; ++p) {
            float* dst = panel + p * PANEL_WIDTH;
            for (std::size_t j = 0; j < width; ++j) dst[j] = w[(j0 + j) * ldw + p];
            for (std::size_t j = width; j < PANEL_WIDTH; ++j) dst[j] = 0.0f;
        }
    }
}

void pack_panels(const float* b, std::size_t ldb, std::size_t k, std::size_t n, float* out) {
    for (std::size_t q = 0; q < panel_count(n); ++q) {
        float* panel = out + q * k * PANEL_WIDTH;
        const std::size_t j0 = q * PANEL_WIDTH;
        const std::size_t width = std::min(PANEL_WIDTH, n - j0);
        for (std::size_t p = 0; p < k; ++p) {
            float* dst = panel + p * PANEL_WIDTH;
            std::memcpy(dst, b + p * ldb + j0, width * sizeof(float));
            for (std::size_t j = width; j < PANEL_WIDTH; ++j) dst[j] = 0.0f;
        }
    }
}

GemmBlock gemm_block_extent(std::size_t part, std::size_t parts, std::size_t m, std::size_t n) {
    if (m == 0 || n == 0 || part >= parts) return {0, 0, 0, 0};
    const std::size_t panels = panel_count(n);
    if (panels >= parts) {
        const std::size_t begin = part * panels / parts;
        const std::size_t end = (part + 1) * panels / parts;
        return {0, m, begin * PANEL_WIDTH, std::min(end * PANEL_WIDTH, n)};
    }
    return {part * m / parts, (part + 1) * m / parts, 0, n};
}

std::size_t gemm_parts(std::size_t m, std::size_t n, std::size_t k, std::size_t members) {
    return m * n * k < INLINE_MULTIPLY_ADDS ? 1 : members;
}

void gemm_packed_block(const KernelSet& kernels, std::size_t part, std::size_t parts, const float* a, std::size_t lda,
                       std::size_t m, const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    const GemmBlock b = gemm_block_extent(part, parts, m, n);
    if (b.empty()) return;
    kernels.gemm_panels(a + b.row_begin * lda, lda, packed_b, k, n, b.column_begin / PANEL_WIDTH,
                        (b.column_end + PANEL_WIDTH - 1) / PANEL_WIDTH, c + b.row_begin * ldc, ldc,
                        b.row_end - b.row_begin);
}

void gemm_packed(const KernelSet& kernels, WorkerPool& pool, const float* a, std::size_t lda, std::size_t m,
                 const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    if (pool.size() <= 1 || gemm_parts(m, n, k, pool.size()) == 1) {
        gemm_packed_block(kernels, 0, 1, a, lda, m, packed_b, k, n, c, ldc);
        return;
    }
    pool.run([&](WorkerTeam& team) { gemm_packed(kernels, team, a, lda, m, packed_b, k, n, c, ldc); });
}

void gemm_packed(const KernelSet& kernels, const WorkerTeam& team, const float* a, std::size_t lda, std::size_t m,
                 const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    gemm_packed_block(kernels, team.index(), gemm_parts(m, n, k, team.size()), a, lda, m, packed_b, k, n, c, ldc);
}
