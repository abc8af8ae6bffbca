// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/embed/test_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "tests/support/test_support.h"
#include "tools/kernel_testing.h"

namespace {

// Builds small random encoder weights and computes a plain forward pass over them as the expected
// result for the engine. random_weights draws the tensors one after another from a single seeded
// generator. reference_forward embeds the ids, normalises them, then takes each layer through
// attention and feed-forward using the local helpers, the output of one layer being the input of
// the next. Brackets and loop order in the helpers fix the order of float operations, and with it
// the rounding, so regrouping a formula can change the expected bits.
WeightTensor tensor(std::vector<std::uint64_t> shape, TestRng& rng, float scale, float offset = 0.0f) {
    WeightTensor t;
    t.shape = std::move(shape);
    auto values = std::make_shared<std::vector<float>>(t.element_count());
    for (auto& v : *values) v = offset + rng.uniform() * scale;
    // The pointer shares ownership of the whole vector, so the floats live as long as some copy of
    // t.data does.
    t.data = std::shared_ptr<const float>(values, values->data());
    return t;
}

// y [n, out] = x [n, in] × W [out, in]ᵀ + b, literally.
std::vector<float> linear(const std::vector<float>& x, std::size_t n, std::size_t in, const WeightTensor& w,
                          const WeightTensor& b, std::size_t out) {
    std::vector<float> y(n * out);
    // Swapping the two strides of W (1 and in) reads it transposed without copying: with in = 3,
    // input 1 of output 2 is at 2 * 3 + 1 = 7.
    gemm_reference(x.data(), in, w.data.get(), 1, in, y.data(), out, n, out, in);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t o = 0; o < out; ++o) y[r * out + o] = y[r * out + o] + b.data.get()[o];
    return y;
}

// Layer normalisation of each row, written out: both sums in one sequential pass, the one-pass
// variance as computed, a true division by the correctly rounded square root.
std::vector<float> normalize(const std::vector<float>& x, std::size_t n, std::size_t hidden, const WeightTensor& g,
                             const WeightTensor& b, double eps) {
    const float e = static_cast<float>(eps);
    const float count = static_cast<float>(hidden);
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = x.data() + r * hidden;
        float sum = 0.0f, sum2 = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) {
            sum = sum + row[i];
            sum2 = sum2 + row[i] * row[i];
        }
        const float mean = sum / count;
        const float msq = sum2 / count;
        // Mean of the squares less the square of the mean: for the row 1, 3 the sums are 4 and 10,
        // the mean 2, msq 5 and var 1, so the row becomes about -1, 1 before weight and bias.
        const float var = msq - mean * mean;
        // With a positive eps, a variance of zero does not lead to a division by zero.
        const float inv = 1.0f / std::sqrt(var + e);
        for (std::size_t i = 0; i < hidden; ++i)
            out[r * hidden + i] = (((row[i] - mean) * inv) * g.data.get()[i]) + b.data.get()[i];
    }
    return out;
}

// Scores times the float nearest 1 / sqrt(d) (root and quotient in double), plus zero.
void scale(std::vector<float>& scores, std::size_t d) {
    const float m = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    // Adding zero changes a product of -0.0 to +0.0 and leaves other values as they are.
    for (float& s : scores) s = (s * m) + 0.0f;
}

// Each row: the largest element, the C library's expf of each difference, their sum in order,
// then each exponential divided by the sum.
void softmax(std::vector<float>& scores, std::size_t rows, std::size_t n) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = scores.data() + r * n;
        // Starting from the first element needs n to be at least 1; for an empty sequence the
        // caller passes no rows, so the loop body is not entered.
        float mx = row[0];
        for (std::size_t i = 1; i < n; ++i) mx = row[i] > mx ? row[i] : mx;
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // With the maximum subtracted, the largest exponent is 0 and its exponential 1, so
            // finite scores cannot overflow and the sum is at least 1. Scores of 1000 and 1000
            // become 1 and 1, then 0.5 each.
            row[i] = std::exp(row[i] - mx);
            sum = sum + row[i];
        }
        for (std::size_t i = 0; i < n; ++i) row[i] = row[i] / sum;
    }
}

// The activations, element by element. erf32 is the engine's own error function, checked on its
// own against high-precision values; everything around it is written out here.
void activate(std::vector<float>& f, Activation activation) {
    const float c1 = std::bit_cast<float>(0x3F3504F3u);  // nearest 1 / sqrt(2)
    const float c2 = std::bit_cast<float>(0x3F4C422Au);  // nearest sqrt(2 / pi)
    for (float& x : f) {
        switch (activation) {
            case Activation::GELU_ERF: x = x * ((erf32(x * c1) + 1.0f) * 0.5f); break;
            case Activation::GELU_TANH: {
                // a and q together give sqrt(2 / pi) * (x + 0.044715 * x^3), the argument of the
                // tanh form of GELU, factored so that x * c2 is multiplied last.
                const float a = (x * 0.044715f) * x;
                const float q = (a + 1.0f) * (x * c2);
                x = (std::tanh(q) + 1.0f) * (0.5f * x);
                break;
            }
            // NaN fails the comparison and becomes 0, and so does -0.0.
            case Activation::RELU: x = x > 0.0f ? x : 0.0f; break;
        }
    }
}

}  // namespace

EncoderWeights random_weights(const TinyShape& s, std::uint64_t seed) {
    // One generator serves all tensors, so each draw depends on those before it: adding, resizing
    // or reordering a tensor changes the values of the ones that follow for the same seed.
    TestRng rng(seed);
    // A is the hidden size rounded down to a multiple of the heads, so hidden 8 with 3 heads gives
    // 6. The number of heads must not be zero.
    const std::uint64_t H = s.hidden, A = (s.hidden / s.heads) * s.heads, I = s.inter;
    EncoderWeights w;
    w.heads = s.heads;
    w.word_embeddings = tensor({s.vocab, H}, rng, 1.0f);
    w.position_embeddings = tensor({s.positions, H}, rng, 0.5f);
    w.token_type_embeddings = tensor({s.types, H}, rng, 0.5f);
    // Norm weights start from 1, the gain that leaves a normalised row unscaled, unlike the other
    // tensors, which start from 0.
    w.embedding_norm_weight = tensor({H}, rng, 0.2f, 1.0f);
    w.embedding_norm_bias = tensor({H}, rng, 0.1f);
    for (std::size_t l = 0; l < s.layers; ++l) {
        EncoderLayerWeights lw;
        const float ws = 0.25f;
        // Weights are [out, in], the layout that linear reads, and each bias has one value per
        // output.
        lw.query_weight = tensor({A, H}, rng, ws);
        lw.query_bias = tensor({A}, rng, 0.1f);
        lw.key_weight = tensor({A, H}, rng, ws);
        lw.key_bias = tensor({A}, rng, 0.1f);
        lw.value_weight = tensor({A, H}, rng, ws);
        lw.value_bias = tensor({A}, rng, 0.1f);
        lw.attention_output_weight = tensor({H, H}, rng, ws);
        lw.attention_output_bias = tensor({H}, rng, 0.1f);
        lw.attention_norm_weight = tensor({H}, rng, 0.2f, 1.0f);
        lw.attention_norm_bias = tensor({H}, rng, 0.1f);
        lw.intermediate_weight = tensor({I, H}, rng, ws);
        lw.intermediate_bias = tensor({I}, rng, 0.1f);
        lw.output_weight = tensor({H, I}, rng, ws);
        lw.output_bias = tensor({H}, rng, 0.1f);
        lw.output_norm_weight = tensor({H}, rng, 0.2f, 1.0f);
        lw.output_norm_bias = tensor({H}, rng, 0.1f);
        w.layers.push_back(std::move(lw));
    }
    return w;
}

std::vector<float> reference_forward(const EncoderWeights& w, const EncoderSettings& settings,
                                     std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                                     const std::vector<float>& bias) {
    // The ids set the length. type_ids must hold as many entries, n must not exceed the rows of
    // the position table, and ids must lie inside their tables, since nothing is checked here.
    const std::size_t n = ids.size();
    const std::size_t H = w.word_embeddings.shape[1];
    const std::size_t h = w.heads;
    const std::size_t d = H / h;
    const std::size_t A = h * d;
    std::vector<float> x(n * H);
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t i = 0; i < H; ++i) {
            // An id of all ones selects no row and adds zero; the position embedding is still
            // added for it.
            const float word = ids[p] == 0xFFFFFFFFu ? 0.0f : w.word_embeddings.data.get()[ids[p] * H + i];
            const float type = type_ids[p] == 0xFFFFFFFFu ? 0.0f : w.token_type_embeddings.data.get()[type_ids[p] * H + i];
            // Word and type are added first, then the position: float addition is not associative,
            // so the grouping is part of the expected result.
            x[p * H + i] = (word + type) + w.position_embeddings.data.get()[p * H + i];
        }
    }
    x = normalize(x, n, H, w.embedding_norm_weight, w.embedding_norm_bias, settings.layer_norm_eps);
    for (const EncoderLayerWeights& lw : w.layers) {
        const auto q = linear(x, n, H, lw.query_weight, lw.query_bias, A);
        const auto k = linear(x, n, H, lw.key_weight, lw.key_bias, A);
        const auto v = linear(x, n, H, lw.value_weight, lw.value_bias, A);
        // Head split: [n, h, d] -> [h, n, d], contiguous.
        auto split = [&](const std::vector<float>& t) {
            std::vector<float> out(h * n * d);
            // Moves the head index outermost: with n = 3, h = 2 and d = 2, the first feature of
            // head 1 at position 0 goes from t[2] to out[6].
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t j = 0; j < h; ++j)
                    for (std::size_t t2 = 0; t2 < d; ++t2) out[(j * n + p) * d + t2] = t[p * A + j * d + t2];
            return out;
        };
        const auto qh = split(q), kh = split(k), vh = split(v);
        std::vector<float> context_heads(h * n * d);
        for (std::size_t j = 0; j < h; ++j) {
            std::vector<float> scores(n * n);
            // Keys are read with strides 1 and d, that is transposed, so row i of scores holds
            // query position i against every key position.
            gemm_reference(qh.data() + j * n * d, d, kh.data() + j * n * d, 1, d, scores.data(), n, n, n, d);
            scale(scores, d);
            // The bias goes in after scaling and before softmax, so a very negative entry drives
            // that attention weight to zero. Every head gets the same bias.
            if (!bias.empty())
                for (std::size_t i = 0; i < n * n; ++i) scores[i] = scores[i] + bias[i];
            softmax(scores, n, n);
            gemm_reference(scores.data(), n, vh.data() + j * n * d, d, 1, context_heads.data() + j * n * d, d, n, d, n);
        }
        // The inverse of split: the heads of one position lie side by side again.
        std::vector<float> context(n * A);  // head merge
        for (std::size_t j = 0; j < h; ++j)
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t t2 = 0; t2 < d; ++t2) context[p * A + j * d + t2] = context_heads[(j * n + p) * d + t2];
        auto y = linear(context, n, A, lw.attention_output_weight, lw.attention_output_bias, H);
        // The residual is added before the normalisation, not after it.
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = y[i] + x[i];
        const auto x1 = normalize(y, n, H, lw.attention_norm_weight, lw.attention_norm_bias, settings.layer_norm_eps);
        // The feed-forward width is taken from the length of the intermediate bias.
        auto f = linear(x1, n, H, lw.intermediate_weight, lw.intermediate_bias, lw.intermediate_bias.element_count());
        activate(f, settings.activation);
        auto z = linear(f, n, lw.intermediate_bias.element_count(), lw.output_weight, lw.output_bias, H);
        // This residual is the normalised attention output x1, not the layer input x.
        for (std::size_t i = 0; i < z.size(); ++i) z[i] = z[i] + x1[i];
        x = normalize(z, n, H, lw.output_norm_weight, lw.output_norm_bias, settings.layer_norm_eps);
    }
    // With no layers this is the normalised embeddings.
    return x;
}
