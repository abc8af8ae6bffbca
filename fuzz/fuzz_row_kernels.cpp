// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// One vector kernel set this machine runs (the input picks which) against the scalar kernels,
// and the set's exponential against the C library's expf; aborts on any bit difference. GELU
// and the exponential are compared NaNs included: each lane works on one value, so even NaN
// payloads agree. In softmax and layer normalisation two NaNs count as equal: a row holding
// several NaNs adds two of them, an addition passes on its first operand's payload, and the
// compiler orders the operands of an addition either way (in the scalar kernel too); no NaN can
// reach a returned vector, whose norm must be finite. The input picks the shape (rows across
// the lane groups, n across the vector width) and the score adjustment, and supplies the values
// as raw float bit patterns, so zeros of both signs, subnormals, infinities and NaNs all occur.

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "embed/kernels/elementwise.h"
#include "embed/kernels/kernel_set.h"

namespace {

// Fills v, reused between inputs (fresh pages would cost more than the kernels).
void values_from(const std::uint8_t* data, std::size_t size, std::size_t count, float spread, std::vector<float>& v) {
    v.resize(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        if (4 * i + 4 <= size) {
            std::memcpy(&bits, data + 4 * i, 4);
            v[i] = std::bit_cast<float>(bits);
        } else {
            // Past the input: ordinary values, so that most rows stay finite and every rounding shows.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const double unit = static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
            v[i] = static_cast<float>((unit * 2.0 - 1.0) * static_cast<double>(spread));
        }
    }
}

enum class Nans { EXACT, EQUAL };

void require_same(const std::vector<float>& want, const std::vector<float>& got, const char* kernel, const char* set,
                  Nans nans) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::uint32_t w = std::bit_cast<std::uint32_t>(want[i]);
        const std::uint32_t g = std::bit_cast<std::uint32_t>(got[i]);
        if (nans == Nans::EQUAL && std::isnan(want[i]) && std::isnan(got[i])) continue;
        if (w != g) {
            std::fprintf(stderr, "%s %s [%zu]: want 0x%08X got 0x%08X\n", kernel, set, i, static_cast<unsigned>(w),
                         static_cast<unsigned>(g));
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::size_t rows = 1 + data[0] % 40;
    const std::size_t n = 1 + (data[1] | (static_cast<std::size_t>(data[2] & 1) << 8)) % 400;
    const unsigned mode = data[3];
    const unsigned pick = data[4];
    data += 5;
    size -= 5;
    // The vector sets, best first; the scalar set alone where there is none.
    const KernelSet* sets[8];
    std::size_t count = available_kernels(sets, 8);
    if (count > 1) --count;
    const KernelSet& set = *sets[pick % count];

    const float spread = (mode & 8) != 0 ? 120.0f : 6.0f;
    static std::vector<float> x, extra, softmax_want, norm_want, gelu_want, exp_want, got;
    values_from(data, size, rows * n, spread, x);
    const std::size_t used = std::min(size, 4 * rows * n);
    values_from(data + used, size - used, 3 * n, 2.0f, extra);
    const float* gamma = extra.data();
    const float* beta = extra.data() + n;
    const float* bias_row = extra.data() + 2 * n;

    ScoreAdjustment adjust;
    adjust.scale = (mode & 1) != 0;
    adjust.factor = score_scale(1 + (mode >> 4));
    if ((mode & 2) != 0) {
        adjust.bias = bias_row;
        adjust.bias_row_stride = 0;
        adjust.bias_key_stride = (mode & 4) != 0 ? 0 : 1;
    }
    const float e = layer_norm_epsilon(1e-12);

    softmax_want = x;
    attention_softmax_scalar(softmax_want.data(), rows, n, adjust);
    norm_want.resize(x.size());
    layer_normalize_rows_scalar(x.data(), gamma, beta, e, norm_want.data(), rows, n);
    gelu_want = x;
    gelu_erf_form(gelu_want.data(), gelu_want.size());
    exp_want.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) exp_want[i] = ::expf(x[i]);

    got = x;
    set.attention_softmax(got.data(), rows, n, adjust);
    require_same(softmax_want, got, "attention_softmax", set.name, Nans::EQUAL);
    set.layer_normalize_rows(x.data(), gamma, beta, e, got.data(), rows, n);
    require_same(norm_want, got, "layer_normalize_rows", set.name, Nans::EQUAL);
    got = x;
    set.gelu_erf(got.data(), got.size());
    require_same(gelu_want, got, "gelu_erf", set.name, Nans::EXACT);
    set.expf(x.data(), got.data(), x.size());
    require_same(exp_want, got, "expf", set.name, Nans::EXACT);
    return 0;
}
