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

void gemm_packed(const KernelSet& kernels, WorkerPool& pool, const float* a, std::size_t lda, std::size_t m,
                 const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    const std::size_t panels = panel_count(n);
    const std::size_t threads = pool.size();
    // Each task is one block of output: a run of panels over all rows, or (when there are fewer
    // panels than threads) a run of rows over all panels. The inner index is never split.
    if (threads <= 1 || m * n * k < INLINE_MULTIPLY_ADDS) {
        kernels.gemm_panels(a, lda, packed_b, k, n, 0, panels, c, ldc, m);
    } else if (panels >= threads) {
        pool.parallel_for(threads, [&](std::size_t t) {
            const std::size_t begin = t * panels / threads;
            const std::size_t end = (t + 1) * panels / threads;
            kernels.gemm_panels(a, lda, packed_b, k, n, begin, end, c, ldc, m);
        });
    } else {
        const std::size_t parts = std::min(threads, m);
        pool.parallel_for(parts, [&](std::size_t t) {
            const std::size_t begin = t * m / parts;
            const std::size_t end = (t + 1) * m / parts;
            kernels.gemm_panels(a + begin * lda, lda, packed_b, k, n, 0, panels, c + begin * ldc, ldc, end - begin);
        });
    }
}
