// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// One kernel set this machine runs, with one of its product configurations (a row of the table or
// one of its tile shapes, with the inner index whole or blocked), on one way of running a product
// (whole, or split into blocks for some number of parts), against the reference loop; aborts on any bit
// difference or on a write outside C. The input picks the set and the way, the shape (m, n, k,
// and the row strides: across the row tiles, the panel width and, with a long inner index, the
// row blocks) and supplies the values as raw float bit patterns, so zeros of both signs,
// subnormals, infinities and NaNs all occur. Checking one set, config and way per input keeps an
// execution to about two products' work, so a long run covers many shapes. Two NaNs count as
// equal in products: which NaN operand an FMA passes on depends on the instruction form, and no
// NaN can reach a returned vector. The set's GELU is compared with the scalar one on the same
// values bit for bit, NaNs included.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "tests/embed/gemm_configs.h"
#include "tools/kernel_testing.h"

namespace {

// Small values with random bits, so that long products stay finite and meaningful; one stream
// per operand, made once.
std::vector<float> filler(std::uint64_t state, std::size_t count) {
    std::vector<float> v(count);
    for (float& x : v) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        std::uint32_t bits = static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 41) | 0x3F000000u;
        if (state & 1) bits |= 0x80000000u;
        x = std::bit_cast<float>(bits);
    }
    return v;
}

// Fills v (reused between inputs: fresh pages would cost more than the arithmetic) with the
// input's float bit patterns, then with the filler's values.
void values_from(const std::uint8_t* data, std::size_t size, const std::vector<float>& fill, std::size_t count,
                 std::vector<float>& v) {
    v.resize(count);
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
    if (count == 0) return;
    const std::size_t given = std::min(count, size / 4);
    if (given > 0) std::memcpy(v.data(), data, given * sizeof(float));
    std::memcpy(v.data() + given, fill.data() + given, (count - given) * sizeof(float));
}

// Shape bounds; the filler streams cover the largest operands they allow.
constexpr std::size_t MAX_M = 40, MAX_N = 70, MAX_SHORT_K = 99, LONG_K_MIN = 2731, LONG_K_SPAN = 1470, MAX_PAD = 2;
constexpr std::size_t MAX_LONG_K = LONG_K_MIN + LONG_K_SPAN - 1;

bool same(float a, float b, bool nan_equal) {
    if (nan_equal && std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    // Shapes across the row tiles (1 to 14 rows, in tiles of nearly equal height), tiles of 8 to
    // 64 columns over panels of 32, and every remainder of the inner loop and of its blocks. In
    // the long mode the inner index (2731 to 4200) makes the vector kernels cut A into row blocks
    // of one or a few tiles (a row block's part of A is a share of L2), which m (13 to 40) spans;
    // n stays within two panels there, which bounds the work.
    const unsigned k16 = data[2] | (static_cast<unsigned>(data[3]) << 8);
    const bool long_k = (data[4] & 1) != 0;
    const std::size_t m = long_k ? 13 + data[0] % (MAX_M - 12) : 1 + data[0] % MAX_M;
    const std::size_t n = long_k ? 1 + data[1] % 34 : 1 + data[1] % MAX_N;
    const std::size_t k = long_k ? LONG_K_MIN + k16 % LONG_K_SPAN : k16 % (MAX_SHORT_K + 1);
    // Strides wider than the rows, so that the kernels must honour lda and ldc.
    const std::size_t lda = k + (data[4] >> 1) % 3;
    const std::size_t ldc = n + (data[4] >> 3) % 3;
    const unsigned pick = data[5];
    const unsigned config_pick = data[6];
    data += 7;
    size -= 7;
    static const std::vector<float> a_fill = filler(0x9E3779B97F4A7C15ull, MAX_M * (MAX_LONG_K + MAX_PAD));
    static const std::vector<float> w_fill = filler(0xD1B54A32D192ED03ull, MAX_N * MAX_LONG_K);
    static std::vector<float> a, w, want, packed, got, gelu_want, gelu_got;
    values_from(data, size, a_fill, m * lda, a);
    const std::size_t used = std::min(size, 4 * m * lda);
    values_from(data + used, size - used, w_fill, n * k, w);

    // The reference for every element; in the long mode for the last column only
    // (an error in the row blocks shows in every column, and the columns are the short mode's).
    want.resize(m * n);
    for (std::size_t j = long_k ? n - 1 : 0; j < n; ++j)
        gemm_reference(a.data(), lda, w.data() + j * k, 1, k, want.data() + j, n, m, 1, k);
    packed.resize(packed_panel_floats(k, n) + 1);
    pack_panels(w.data(), 1, k, k, n, packed.data());

    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    // Best first, the portable set last; the long mode is for the vector sets, the only ones
    // with row blocks.
    const std::size_t choices = long_k && count > 1 ? count - 1 : count;
    const KernelSet& set = *sets[(pick & 7) % choices];
    constexpr float UNTOUCHED = 12345.0f;
    got.assign(m * ldc, UNTOUCHED);
    static std::vector<NamedGemmConfig> configs[8];
    const std::size_t set_index = (pick & 7) % choices;
    if (configs[set_index].empty()) configs[set_index] = gemm_configs_to_test(set);
    const GemmConfig& config = configs[set_index][config_pick % configs[set_index].size()].config;
    // The whole product, or the blocks of any number of parts, which cover it once.
    const std::size_t parts = 1 + (pick >> 3) % 8;
    for (std::size_t part = 0; part < parts; ++part)
        gemm_packed_block(set, config, part, parts, a.data(), lda, m, packed.data(), k, n, got.data(), ldc);
    // The checked elements bit for bit (all of them in the short mode), and nothing written
    // between rows.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = long_k ? n - 1 : 0; j < n; ++j)
            if (!same(want[i * n + j], got[i * ldc + j], true)) std::abort();
        for (std::size_t j = n; j < ldc; ++j)
            if (!same(got[i * ldc + j], UNTOUCHED, false)) std::abort();
    }

    // GELU on the values of A, at most the first 4096 of them.
    const std::size_t values = std::min<std::size_t>(a.size(), 4096);
    gelu_want.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(values));
    gelu_erf_form(gelu_want.data(), gelu_want.size());
    gelu_got.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(values));
    set.gelu_erf(gelu_got.data(), gelu_got.size());
    for (std::size_t i = 0; i < values; ++i)
        if (!same(gelu_want[i], gelu_got[i], false)) std::abort();
    return 0;
}
