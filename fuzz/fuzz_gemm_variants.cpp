// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Every kernel set this machine runs on one input, against the reference loop, on one and two
// workers and split into blocks for any number of parts; aborts on any bit difference or on a
// write outside C. The input picks the shape (m, n, k, and the row strides: across the row tiles,
// the panel width and the row blocks) and supplies the values as raw float bit patterns, so zeros of both signs,
// subnormals, infinities and NaNs all occur. Two NaNs count as equal in products: which NaN
// operand an FMA passes on depends on the instruction form, and no NaN can reach a returned
// vector. The GELU kernels are compared on the same values bit for bit, NaNs included.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"

namespace {

std::vector<float> values_from(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<float> v(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        if (size >= 4 && 4 * i + 4 <= size) {
            std::memcpy(&bits, data + 4 * i, 4);
        } else {
            // Past the input: small values, so long products stay finite and meaningful.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            bits = static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 41) | 0x3F000000u;
            if (state & 1) bits |= 0x80000000u;
        }
        v[i] = std::bit_cast<float>(bits);
    }
    return v;
}

bool same(float a, float b, bool nan_equal) {
    if (nan_equal && std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // Shapes across the row tiles (6 and 12 rows), the panel width and its halves, and, with a
    // long inner index, across the row blocks the kernels cut A into (at least 12 rows each).
    const std::size_t m = 1 + data[0] % 40;
    const std::size_t n = 1 + data[1] % 70;
    std::size_t k = (data[2] | (static_cast<std::size_t>(data[3]) << 8)) % 600;
    if (data[4] & 1) k *= 16;
    // Strides wider than the rows, so that the kernels must honour lda and ldc.
    const std::size_t lda = k + (data[4] >> 1) % 3;
    const std::size_t ldc = n + (data[4] >> 3) % 3;
    data += 5;
    size -= 5;
    const auto a = values_from(data, size, m * lda);
    const std::size_t used = std::min(size, 4 * m * lda);
    const auto w = values_from(data + used, size - used, n * k);

    std::vector<float> want(m * n);
    gemm_reference(a.data(), lda, w.data(), 1, k, want.data(), n, m, n, k);
    std::vector<float> packed(packed_panel_floats(k, n) + 1);
    pack_panels_transposed(w.data(), k, n, k, packed.data());

    static WorkerPool one(1);
    static WorkerPool two(2);
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    constexpr float UNTOUCHED = 12345.0f;
    // Every element once and bit for bit, and nothing written between rows.
    auto check = [&](const std::vector<float>& got) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j)
                if (!same(want[i * n + j], got[i * ldc + j], true)) std::abort();
            for (std::size_t j = n; j < ldc; ++j)
                if (!same(got[i * ldc + j], UNTOUCHED, false)) std::abort();
        }
    };
    for (std::size_t s = 0; s < count; ++s) {
        for (WorkerPool* pool : {&one, &two}) {
            std::vector<float> got(m * ldc, UNTOUCHED);
            gemm_packed(*sets[s], *pool, a.data(), lda, m, packed.data(), k, n, got.data(), ldc);
            check(got);
        }
        // The blocks of any number of parts cover the product once.
        const std::size_t parts = 1 + (m + n) % 5;
        std::vector<float> got(m * ldc, UNTOUCHED);
        for (std::size_t part = 0; part < parts; ++part)
            gemm_packed_block(*sets[s], part, parts, a.data(), lda, m, packed.data(), k, n, got.data(), ldc);
        check(got);
    }
    std::vector<float> gelu_want = a;
    gelu_erf_form(gelu_want.data(), gelu_want.size());
    for (std::size_t s = 0; s < count; ++s) {
        std::vector<float> gelu_got = a;
        sets[s]->gelu_erf(gelu_got.data(), gelu_got.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(gelu_want[i], gelu_got[i], false)) std::abort();
    }
    return 0;
}
