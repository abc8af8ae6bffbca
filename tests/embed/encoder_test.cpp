// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The forward pass against the literal step-by-step pass, across kernel sets and thread counts,
// with and without masks, and its failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "embed/encoder.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "tests/embed/kernel_sets.h"
#include "tests/embed/test_model.h"
#include "tests/support/test_support.h"
#include "tools/encoder_testing.h"

namespace {

constexpr std::uint32_t ZERO_ROW = 0xFFFFFFFFu;

std::vector<std::uint32_t> random_ids(std::size_t n, std::size_t vocab, std::uint64_t seed) {
    TestRng rng(seed);
    std::vector<std::uint32_t> ids(n);
    for (auto& id : ids) id = static_cast<std::uint32_t>(rng.next() % vocab);
    return ids;
}

Result<HiddenStates, EncoderError> run(const TextEncoder& encoder, const std::vector<std::uint32_t>& ids,
                                       WorkerPool& pool, const std::optional<MaskTensor>& mask = std::nullopt,
                                       const KernelSet* kernels = nullptr) {
    const std::vector<std::uint32_t> types(ids.size(), 0u);
    const IdTensor t{ids, {1, ids.size()}};
    const IdTensor y{types, {1, ids.size()}};
    if (kernels) return encoder_forward(encoder, t, y, mask, pool, *kernels);
    return encoder_forward(encoder, t, y, mask, pool);
}

struct Fixture {
    TinyShape shape;
    EncoderWeights weights;
    TextEncoder encoder;
    explicit Fixture(TinyShape s, std::uint64_t seed = 1)
        : shape(s), weights(random_weights(s, seed)), encoder(make_text_encoder(weights, settings_for(s))) {}
};

// Every kernel set, one, two and three threads (uneven shares), against the literal pass; lengths around the query
// block (64) and the panel width (32), activations of every kind, a head size of 16 and of 32.
class EncoderForwardEveryKernelSet : public EveryKernelSet {};

TEST_P(EncoderForwardEveryKernelSet, MatchesLiteralPassOnOneTwoAndThreeThreads) {
    struct Case {
        const char* name;
        TinyShape shape;
        std::vector<std::size_t> lengths;
    };
    TinyShape tanh_shape;
    tanh_shape.activation = Activation::GELU_TANH;
    tanh_shape.heads = 4;
    TinyShape relu_shape;
    relu_shape.activation = Activation::RELU;
    relu_shape.hidden = 40;
    relu_shape.heads = 5;  // d = 8
    relu_shape.inter = 33;
    TinyShape long_shape;
    long_shape.positions = 140;
    long_shape.layers = 1;
    // From 64 rows per thread every step of a layer splits by rows and only the attention waits
    // for the other threads: layers of that kind follow each other, and a thread packs the next
    // layer's keys while another may still read this layer's.
    TinyShape deep_shape;
    deep_shape.positions = 260;
    deep_shape.layers = 3;
    const Case cases[] = {
        {"gelu, d 32", TinyShape{}, {1, 2, 7, 33}},
        {"gelu tanh, d 16", tanh_shape, {3, 17}},
        {"relu, d 8, ragged widths", relu_shape, {5, 13}},
        {"long sequences", long_shape, {63, 64, 65, 129}},
        {"layers split by rows in a row", deep_shape, {200, 257}},
    };
    WorkerPool one(1), two(2), three(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.shape);
        for (std::size_t n : c.lengths) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const auto ids = random_ids(n, c.shape.vocab, n);
            const std::vector<std::uint32_t> types(n, 0u);
            const auto want = reference_forward(f.weights, settings_for(c.shape), ids, types, {});
            for (WorkerPool* pool : {&one, &two, &three}) {
                auto got = run(f.encoder, ids, *pool, std::nullopt, &set());
                ASSERT_TRUE(got.ok()) << got.error().message;
                EXPECT_EQ(got->positions, n);
                EXPECT_EQ(got->hidden, c.shape.hidden);
                EXPECT_TRUE(same_bits(want, got->values)) << "threads " << pool->size();
            }
            // Rows shared unevenly, as when one member runs slower: boundaries off every block
            // edge, and a member with a row or none.
            const std::vector<std::vector<double>> uneven = {{1.9, 0.6}, {0.5, 2.0}, {0.55, 1.7, 0.9}, {2.0, 0.5, 0.5}};
            for (const auto& weights : uneven) {
                PinnedShares pinned(weights);
                auto got = run(f.encoder, ids, weights.size() == 2 ? two : three, std::nullopt, &set());
                ASSERT_TRUE(got.ok()) << got.error().message;
                EXPECT_TRUE(same_bits(want, got->values)) << "weights " << weights[0] << ", " << weights[1];
            }
        }
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(EncoderForwardEveryKernelSet);

TEST(EncoderForward, NoMaskEqualsAllOnesMask) {
    Fixture f{TinyShape{}};
    WorkerPool pool(1);
    const auto ids = random_ids(9, f.shape.vocab, 4);
    const auto plain = run(f.encoder, ids, pool);
    ASSERT_TRUE(plain.ok());
    const std::vector<std::int64_t> ones2(9, 1);
    const std::vector<float> ones3(81, 1.0f);
    const std::vector<std::uint8_t> ones_byte(9, 1);
    const MaskTensor masks[] = {
        {std::span<const std::int64_t>(ones2), {1, 9}},
        {std::span<const float>(ones3), {1, 9, 9}},
        {std::span<const std::uint8_t>(ones_byte), {1, 9}},
    };
    for (const auto& mask : masks) {
        const auto masked = run(f.encoder, ids, pool, mask);
        ASSERT_TRUE(masked.ok()) << masked.error().message;
        EXPECT_TRUE(same_bits(plain->values, masked->values));
    }
}

// A mask with zeros: the bias (1 - m) * lowest float is added to the scores before the softmax.
TEST(EncoderForward, MaskMatchesLiteralPass) {
    Fixture f{TinyShape{}};
    WorkerPool pool(2);
    const std::size_t n = 6;
    const auto ids = random_ids(n, f.shape.vocab, 8);
    const std::vector<std::uint32_t> types(n, 0u);
    const float lowest = std::numeric_limits<float>::lowest();
    {
        // Two-dimensional: keys 2 and 5 hidden from every query.
        const std::vector<double> mask = {1, 1, 0, 1, 1, 0};
        std::vector<float> bias(n * n);
        for (std::size_t q = 0; q < n; ++q)
            for (std::size_t k = 0; k < n; ++k) bias[q * n + k] = (1.0f - static_cast<float>(mask[k])) * lowest;
        const auto want = reference_forward(f.weights, settings_for(f.shape), ids, types, bias);
        const auto got = run(f.encoder, ids, pool, MaskTensor{std::span<const double>(mask), {1, n}});
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(same_bits(want, got->values));
    }
    {
        // Three-dimensional: query 0 masks every key (a uniform row), query 3 masks key 1.
        std::vector<float> mask(n * n, 1.0f);
        for (std::size_t k = 0; k < n; ++k) mask[k] = 0.0f;
        mask[3 * n + 1] = 0.0f;
        std::vector<float> bias(n * n);
        for (std::size_t i = 0; i < n * n; ++i) bias[i] = (1.0f - mask[i]) * lowest;
        const auto want = reference_forward(f.weights, settings_for(f.shape), ids, types, bias);
        const auto got = run(f.encoder, ids, pool, MaskTensor{std::span<const float>(mask), {1, n, n}});
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(same_bits(want, got->values));
    }
}

// With no layers the output is the embedding stage: LN((word + type) + position); the
// all-bits-set id contributes a row of zeros.
TEST(EncoderForward, NoLayersGivesEmbeddingStage) {
    TinyShape shape;
    shape.layers = 0;
    Fixture f(shape);
    WorkerPool pool(1);
    const std::vector<std::uint32_t> ids = {3, ZERO_ROW, 49};
    const std::vector<std::uint32_t> types = {1, 0, ZERO_ROW};
    const IdTensor t{ids, {1, 3}};
    const IdTensor y{types, {1, 3}};
    const auto got = encoder_forward(f.encoder, t, y, std::nullopt, pool);
    ASSERT_TRUE(got.ok()) << got.error().message;
    const std::size_t H = shape.hidden;
    std::vector<float> want(3 * H);
    for (std::size_t p = 0; p < 3; ++p) {
        std::vector<float> row(H);
        for (std::size_t i = 0; i < H; ++i) {
            const float word = ids[p] == ZERO_ROW ? 0.0f : f.weights.word_embeddings.data.get()[ids[p] * H + i];
            const float type = types[p] == ZERO_ROW ? 0.0f : f.weights.token_type_embeddings.data.get()[types[p] * H + i];
            row[i] = (word + type) + f.weights.position_embeddings.data.get()[p * H + i];
        }
        layer_normalize_row(row.data(), f.weights.embedding_norm_weight.data.get(),
                            f.weights.embedding_norm_bias.data.get(), layer_norm_epsilon(shape.eps), want.data() + p * H, H);
    }
    EXPECT_TRUE(same_bits(want, got->values));
}

TEST(EncoderForward, BatchRowsAreComputedAsBatchesOfOne) {
    Fixture f{TinyShape{}};
    WorkerPool pool(2);
    const auto a = random_ids(7, f.shape.vocab, 21);
    const auto b = random_ids(7, f.shape.vocab, 22);
    std::vector<std::uint32_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::vector<std::uint32_t> types(14, 0u);
    const auto got = encoder_forward(f.encoder, IdTensor{both, {2, 7}}, IdTensor{types, {2, 7}}, std::nullopt, pool);
    ASSERT_TRUE(got.ok());
    const auto ra = run(f.encoder, a, pool);
    const auto rb = run(f.encoder, b, pool);
    ASSERT_TRUE(ra.ok() && rb.ok());
    std::vector<float> want = ra->values;
    want.insert(want.end(), rb->values.begin(), rb->values.end());
    EXPECT_TRUE(same_bits(want, got->values));
}

// Attention is bidirectional: position 0 depends on the last token. Calls keep nothing.
TEST(EncoderForward, FirstPositionSeesTheLastTokenAndCallsAreIndependent) {
    Fixture f{TinyShape{}};
    WorkerPool pool(1);
    auto ids = random_ids(5, f.shape.vocab, 30);
    const auto first = run(f.encoder, ids, pool);
    ids[4] = (ids[4] + 1) % 50;
    const auto changed = run(f.encoder, ids, pool);
    ids[4] = (ids[4] + 49) % 50;
    const auto again = run(f.encoder, ids, pool);
    ASSERT_TRUE(first.ok() && changed.ok() && again.ok());
    const std::size_t H = f.shape.hidden;
    EXPECT_FALSE(same_bits(std::span<const float>(first->values.data(), H), std::span<const float>(changed->values.data(), H)));
    EXPECT_TRUE(same_bits(first->values, again->values));
}

TEST(EncoderForward, Failures) {
    Fixture f{TinyShape{}};
    WorkerPool pool(1);
    const std::vector<std::uint32_t> ids = {1, 2, 3};
    const std::vector<std::uint32_t> zeros = {0, 0, 0};
    const std::vector<std::uint32_t> too_big = {1, 50, 3};      // V = 50
    const std::vector<std::uint32_t> last_ok = {1, 49, 3};
    const std::vector<std::uint32_t> bad_type = {0, 2, 0};      // T = 2
    const std::vector<std::uint32_t> long_ids(41, 1u);          // M = 40
    const std::vector<std::uint32_t> long_zeros(41, 0u);
    const std::vector<float> mask1(3, 1.0f);
    const std::vector<float> mask4(9, 1.0f);
    const std::vector<float> mask_wide(4, 1.0f);
    struct Case {
        const char* name;
        IdTensor tokens;
        IdTensor types;
        std::optional<MaskTensor> mask;
        bool ok;
        const char* message;  // checked when not null
    };
    const Case cases[] = {
        {"id V - 1", {last_ok, {1, 3}}, {zeros, {1, 3}}, std::nullopt, true, nullptr},
        {"id V", {too_big, {1, 3}}, {zeros, {1, 3}}, std::nullopt, false, nullptr},
        {"type id T", {ids, {1, 3}}, {bad_type, {1, 3}}, std::nullopt, false, nullptr},
        {"one-dimensional ids", {ids, {3}}, {zeros, {3}}, std::nullopt, false, nullptr},
        {"three-dimensional ids", {ids, {1, 1, 3}}, {zeros, {1, 1, 3}}, std::nullopt, false, nullptr},
        {"ids disagree with shape", {ids, {1, 4}}, {zeros, {1, 4}}, std::nullopt, false, nullptr},
        {"type ids of another shape", {ids, {1, 3}}, {zeros, {3, 1}}, std::nullopt, false, nullptr},
        {"longer than the position table", {long_ids, {1, 41}}, {long_zeros, {1, 41}}, std::nullopt, false, nullptr},
        {"one-dimensional mask", {ids, {1, 3}}, {zeros, {1, 3}}, MaskTensor{std::span<const float>(mask1), {3}},
         false, "Wrong shape for input_ids or attention_mask"},
        {"four-dimensional mask", {ids, {1, 3}}, {zeros, {1, 3}},
         MaskTensor{std::span<const float>(mask4), {1, 1, 3, 3}}, false, "Wrong shape for input_ids or attention_mask"},
        {"mask wider than the sequence", {ids, {1, 3}}, {zeros, {1, 3}},
         MaskTensor{std::span<const float>(mask_wide), {1, 4}}, false, nullptr},
        {"mask of one key broadcasts", {ids, {1, 3}}, {zeros, {1, 3}},
         MaskTensor{std::span<const float>(mask1.data(), 1), {1, 1}}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = encoder_forward(f.encoder, c.tokens, c.types, c.mask, pool);
        EXPECT_EQ(got.ok(), c.ok);
        if (!got.ok() && c.message) {
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // The encoder is unchanged by the failures.
    const auto after = run(f.encoder, ids, pool);
    const auto want = reference_forward(f.weights, settings_for(f.shape), ids, zeros, {});
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(same_bits(want, after->values));
}

// Five heads of 76 over H = 384 leave A = 380: every call fails at the attention output; with
// no layers there is no such projection and the call succeeds.
TEST(EncoderForward, HeadCountNotDividingHiddenFails) {
    TinyShape shape;
    shape.hidden = 384;
    shape.heads = 5;
    shape.inter = 8;
    shape.layers = 1;
    Fixture f(shape);
    WorkerPool pool(1);
    EXPECT_FALSE(run(f.encoder, {1, 2}, pool).ok());
    shape.layers = 0;
    Fixture g(shape);
    EXPECT_TRUE(run(g.encoder, {1, 2}, pool).ok());
}

}  // namespace

namespace {

// Every sequence's first position from one call over the group, bit for bit as the sequence
// gives it alone on one thread.
template <class Encoder>
void expect_first_positions_as_alone(const Encoder& encoder, std::size_t hidden,
                                     const std::vector<std::vector<std::uint32_t>>& sequences, WorkerPool& pool,
                                     WorkerPool& one) {
    const auto got = encoder_pooled(encoder, sequences, pool);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->size(), sequences.size() * hidden);
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        const auto alone = run(encoder, sequences[s], one);
        ASSERT_TRUE(alone.ok());
        EXPECT_TRUE(same_bits(std::span<const float>(alone->values.data(), hidden),
                              std::span<const float>(got->data() + s * hidden, hidden)))
            << "sequence " << s << " of " << sequences.size();
    }
}

// Sequences run together give each sequence's first position exactly as encoder_forward gives
// it alone: with layers (the last one computed for position 0 only) and without.
TEST(EncoderFirstPositions, MatchForwardPassAlone) {
    for (std::size_t layers : {0u, 2u}) {
        SCOPED_TRACE("layers " + std::to_string(layers));
        TinyShape shape;
        shape.layers = layers;
        Fixture f(shape);
        WorkerPool one(1), two(2);
        const std::vector<std::vector<std::uint32_t>> sequences = {
            random_ids(1, 50, 1), random_ids(9, 50, 2), random_ids(40, 50, 3), random_ids(2, 50, 4)};
        for (WorkerPool* pool : {&one, &two}) {
            SCOPED_TRACE("threads " + std::to_string(pool->size()));
            expect_first_positions_as_alone(f.encoder, shape.hidden, sequences, *pool, one);
        }
        const std::vector<std::vector<std::uint32_t>> bad = {{1, 2}, {1, 50}};
        EXPECT_FALSE(encoder_pooled(f.encoder, bad, one).ok());
    }
}

// A group long enough that its layers split by rows on two and three threads (the last layer's
// query rows, each sequence's first, gathered from rows other threads compute), and a group of
// many short sequences; every first position as the sequence gives it alone.
TEST(EncoderFirstPositions, GroupsSplitByRowsMatchForwardPassAlone) {
    TinyShape shape;
    shape.layers = 3;
    shape.positions = 200;
    Fixture f(shape);
    WorkerPool one(1), two(2), three(3);
    const std::vector<std::vector<std::vector<std::uint32_t>>> groups = {
        {random_ids(3, 50, 5), random_ids(150, 50, 6), random_ids(1, 50, 7), random_ids(97, 50, 8),
         random_ids(40, 50, 9)},
        std::vector<std::vector<std::uint32_t>>(40, random_ids(7, 50, 10)),
    };
    for (const auto& sequences : groups) {
        for (WorkerPool* pool : {&one, &two, &three}) {
            SCOPED_TRACE("threads " + std::to_string(pool->size()));
            expect_first_positions_as_alone(f.encoder, shape.hidden, sequences, *pool, one);
        }
    }
}

}  // namespace

namespace {

// Every entry into the encoder refuses what the others refuse: the forward pass (a batch of one
// and of two, zero type ids), the pipeline's check of a text before it joins a group, the grouped
// pass over first positions (the failing sequence second, after a good one), one text's vector,
// and the pipeline itself. Only an empty sequence differs: the forward pass gives no rows for it,
// while every path that wants position 0 refuses it.
TEST(EncoderEntries, EveryEntryMakesTheSameChecks) {
    TinyShape base = served_width_model(1);
    base.inter = 16;
    base.vocab = 50;
    base.positions = 40;
    TinyShape no_types = base;
    no_types.types = 0;
    TinyShape five_heads = base;
    five_heads.heads = 5;
    TinyShape five_heads_no_layers = five_heads;
    five_heads_no_layers.layers = 0;
    struct Case {
        const char* name;
        TinyShape shape;
        std::vector<std::uint32_t> ids;
        bool every_position_ok;  // encoder_forward
        bool first_position_ok;  // every path that pools position 0
    };
    const Case cases[] = {
        {"ids within the tables", base, {1, 49, 3}, true, true},
        {"the all-bits-set id", base, {1, ZERO_ROW, 3}, true, true},
        {"id V", base, {1, 50, 3}, false, false},
        {"n = M", base, std::vector<std::uint32_t>(40, 7u), true, true},
        {"n = M + 1", base, std::vector<std::uint32_t>(41, 7u), false, false},
        {"empty sequence", base, {}, true, false},
        {"type table of no rows", no_types, {1, 2, 3}, false, false},
        {"A != H", five_heads, {1, 2, 3}, false, false},
        {"A != H without layers", five_heads_no_layers, {1, 2, 3}, true, true},
    };
    WorkerPool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c.shape);
        const std::vector<std::uint32_t> zeros(c.ids.size(), 0u);
        EXPECT_EQ(run(f.encoder, c.ids, pool).ok(), c.every_position_ok);
        std::vector<std::uint32_t> twice = c.ids, twice_zeros(2 * c.ids.size(), 0u);
        twice.insert(twice.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(encoder_forward(f.encoder, IdTensor{twice, {2, c.ids.size()}},
                                  IdTensor{twice_zeros, {2, c.ids.size()}}, std::nullopt, pool)
                      .ok(),
                  c.every_position_ok);
        EXPECT_EQ(check_sequence(f.encoder, c.ids).ok(), c.first_position_ok);
        const std::vector<std::vector<std::uint32_t>> after_good = {{1, 2}, c.ids};
        EXPECT_EQ(encoder_pooled(f.encoder, after_good, pool).ok(), c.first_position_ok);
        EXPECT_EQ(embed_token_ids(f.encoder, c.ids, pool).ok(), c.first_position_ok);
        const TokenizeText tokenize = [&](std::string_view text) -> std::optional<std::vector<std::uint32_t>> {
            if (text == "good") return std::vector<std::uint32_t>{1, 2};
            return c.ids;
        };
        const std::vector<std::string_view> texts = {"good", "case"};
        EXPECT_EQ(embed_texts_with(f.encoder, texts, tokenize, pool).ok(), c.first_position_ok);
    }
}

}  // namespace
