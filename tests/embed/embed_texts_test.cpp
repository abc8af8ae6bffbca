// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The embedding pipeline: limits, pooling and normalisation, and texts through a tiny tokenizer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "embed/encoder.h"
#include "tests/embed/test_model.h"
#include "tests/support/test_support.h"
#include "tokenizer/tokenizer.h"
#include "tools/encoder_testing.h"

namespace {

// Views of owned texts, as a parsed request hands them over.
std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

// A BERT tokenizer of ten entries: lowercasing normaliser, BERT pre-tokeniser, WordPiece and
// [CLS] ... [SEP] around every text.
const char* const TINY_TOKENIZER = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": POST_PROCESSOR,
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "world": 5, "the": 6, "cat": 7, "##s": 8, ".": 9}}
})";

// Goes into TINY_TOKENIZER in place of its POST_PROCESSOR mark. The ids 3 and 2 have to agree with
// the vocabulary there, since this step adds them by number.
const char* const BERT_PROCESSING = R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})";
// The same layout, with type id 1 everywhere.
const char* const TYPE_ONE_TEMPLATE = R"({"type": "TemplateProcessing",
  "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 1}}, {"Sequence": {"id": "A", "type_id": 1}},
             {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
  "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
  "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                     "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}})";

// Splices the given JSON object into the template, loads the result, then replaces the document's
// padding and truncation settings. A document that does not load, or a truncation that is refused,
// gives nullopt, so callers check the result before using it.
std::optional<TextTokenizer> tiny_tokenizer(const char* post_processor) {
    std::string doc = TINY_TOKENIZER;
    // The mark stands without quotes, so the template is not valid JSON until it is replaced. The
    // search is case-sensitive and passes over the key "post_processor". Were the mark missing,
    // find would return npos and replace would throw.
    doc.replace(doc.find("POST_PROCESSOR"), std::string("POST_PROCESSOR").size(), post_processor);
    auto loaded = load_tokenizer_json(doc);
    if (!loaded) return std::nullopt;
    clear_padding(*loaded);
    // Truncation at 512 is set here because the document itself says null; LongTextsAreTruncated
    // depends on it.
    if (!set_truncation(*loaded, TruncationSettings{512, 0, TruncationStrategy::LONGEST_FIRST, TruncationDirection::RIGHT})
             .ok())
        return std::nullopt;
    return std::move(loaded).value();
}

// The pipeline's encoder: the served widths, one layer.
constexpr TinyShape PIPELINE_SHAPE = served_width_model(1);

TextEncoder pipeline_encoder() { return make_text_encoder(random_weights(PIPELINE_SHAPE, 77), settings_for(PIPELINE_SHAPE)); }

// A stand-in tokenizer that counts its calls: each text becomes [CLS] + one id per byte mod 6
// (ids 4 to 9) + [SEP], at most 512 ids.
struct CountingTokenizer {
    // Counts calls, not successes or tokens. Tests that expect an early end compare it with the
    // number of texts reached.
    std::size_t calls = 0;
    // The returned function keeps a pointer to this object, so the object must outlive it and stay
    // where it is. Copies of the function add to the same count.
    TokenizeText function() {
        return [this](std::string_view text) -> std::optional<std::vector<std::uint32_t>> {
            ++calls;
            std::vector<std::uint32_t> ids = {2};
            // 510 bytes leave room for the leading 2 and the closing 3 within 512 ids. For example
            // 'a' is 97, 97 mod 6 is 1, and the id is 5. The cast gives bytes from 0x80 up the
            // same id whether char is signed or not.
            for (char c : text.substr(0, 510)) ids.push_back(4u + static_cast<unsigned char>(c) % 6u);
            ids.push_back(3);
            return ids;
        };
    }
};

void expect_unit(const EmbeddingVector& v) {
    float s = 0.0f;
    for (float x : v) {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(std::isfinite(x));
        s = s + x * x;
    }
    // The division rounds each element and the sum rounds at each step, so the squared length is
    // only near 1. Eight epsilons are about 9.5e-7.
    EXPECT_NEAR(s, 1.0f, 8 * std::numeric_limits<float>::epsilon());
}

TEST(NormalizeEmbedding, Table) {
    struct Case {
        const char* name;
        std::vector<float> v;
        bool ok;
    };
    // The squares 9 and 16 add up to 25, whose root is exactly 5, so the results can be compared
    // bit for bit with 0.6f and -0.8f. The two values sit apart, at 0 and 7, with zeros between
    // them.
    std::vector<float> three_four(EMBEDDING_DIM, 0.0f);
    three_four[0] = 3.0f;
    three_four[7] = -4.0f;
    std::vector<float> with_inf(EMBEDDING_DIM, 1.0f);
    with_inf[5] = std::numeric_limits<float>::infinity();
    std::vector<float> with_nan(EMBEDDING_DIM, 1.0f);
    // The last index, so a scan that stops short of the end would miss it.
    with_nan[383] = std::numeric_limits<float>::quiet_NaN();
    // The overflow and underflow rows hold finite, nonzero values: 1e20 squared is 1e40, above the
    // largest float, and 1e-30 squared is 1e-60, which rounds to zero. They fail because of the
    // sum, not because of any single element. The last two rows are one value short and one too
    // many.
    const Case cases[] = {
        {"3-4-5", three_four, true},
        {"all zero", std::vector<float>(EMBEDDING_DIM, 0.0f), false},
        {"all negative zero", std::vector<float>(EMBEDDING_DIM, -0.0f), false},
        {"an infinity", with_inf, false},
        {"a NaN", with_nan, false},
        {"squares overflow", std::vector<float>(EMBEDDING_DIM, 1e20f), false},
        {"squares underflow", std::vector<float>(EMBEDDING_DIM, 1e-30f), false},
        {"383 values", std::vector<float>(EMBEDDING_DIM - 1, 1.0f), false},
        {"385 values", std::vector<float>(EMBEDDING_DIM + 1, 1.0f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = normalize_embedding(c.v);
        ASSERT_EQ(got.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(got.error().message, "Invalid model output");
        }
    }
    const auto v = normalize_embedding(three_four);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(same_bits(0.6f, (*v)[0]));
    EXPECT_TRUE(same_bits(-0.8f, (*v)[7]));
    EXPECT_TRUE(same_bits(0.0f, (*v)[1]));
}

// The sum of squares in index order, its root, and a true division of every element.
TEST(NormalizeEmbedding, SequentialSumAndTrueDivision) {
    // Float addition is not associative, so a sum taken in another order may differ in its last
    // bits, and multiplying by 1 / norm rounds twice where a division rounds once. The bitwise
    // comparison below notices either change.
    std::vector<float> v(EMBEDDING_DIM);
    TestRng rng(9);
    for (auto& x : v) x = rng.uniform();
    float s = 0.0f;
    for (float x : v) s = s + x * x;
    const float norm = std::sqrt(s);
    std::vector<float> want(EMBEDDING_DIM);
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) want[i] = v[i] / norm;
    const auto got = normalize_embedding(v);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(same_bits(want, *got));
}

TEST(EmbedTokenIds, PoolsPositionZeroAndNormalises) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool one(1), two(2);
    const std::vector<std::uint32_t> ids = {2, 4, 5, 9, 3};
    const std::vector<std::uint32_t> types(ids.size(), 0u);
    // The reference takes the long way: a full forward pass over a batch of one row, with explicit
    // type ids of zero and no mask given.
    const auto hidden = encoder_forward(encoder, IdTensor{ids, {1, ids.size()}}, IdTensor{types, {1, ids.size()}},
                                        std::nullopt, one);
    ASSERT_TRUE(hidden.ok());
    // The first EMBEDDING_DIM floats are the hidden state of position 0, the [CLS] id 2. The
    // states of the other four positions follow and must not affect the vector.
    const auto want = normalize_embedding(std::span<const float>(hidden->values.data(), EMBEDDING_DIM));
    ASSERT_TRUE(want.ok());
    // Both pool sizes are held to the same reference, so the thread count may not change a single
    // bit.
    for (WorkerPool* pool : {&one, &two}) {
        const auto got = embed_token_ids(encoder, ids, *pool);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(same_bits(*want, *got)) << "threads " << pool->size();
        expect_unit(*got);
    }
}

TEST(EmbedTokenIds, Failures) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool pool(1);
    const auto empty = embed_token_ids(encoder, {}, pool);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "Empty token sequence");
    // 10 is the first id past the end of the vocabulary, while 9, tried below, is the last one
    // inside it. Together they pin the boundary from both sides.
    const std::vector<std::uint32_t> bad = {2, 10, 3};  // V = 10
    const auto outside = embed_token_ids(encoder, bad, pool);
    ASSERT_FALSE(outside.ok());
    EXPECT_FALSE(outside.error().cause.empty());
    const std::vector<std::uint32_t> last = {2, 9, 3};
    EXPECT_TRUE(embed_token_ids(encoder, last, pool).ok());
}

// Limits are checked before any text is touched: the tokenizer is never called.
TEST(EmbedTexts, LimitsFailBeforeTokenization) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool pool(1);
    // Sixteen texts keep the count within its limit, so only the size of the last one can fail. A
    // check made text by text during tokenization would already have called the tokenizer 15
    // times.
    std::vector<std::string> fifteen_and_big(15, "hello");
    fifteen_and_big.push_back(std::string(MAX_TEXT_BYTES + 1, 'a'));
    std::string three_byte_chars;
    // 1,747,627 times 3 is 5,242,881, one byte over the limit, though the number of characters is
    // far below it. This shows that the limit counts bytes.
    for (std::size_t i = 0; i < 1'747'627; ++i) three_byte_chars += "\xE2\x82\xAC";  // U+20AC, 5,242,881 bytes
    struct Case {
        const char* name;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"17 empty texts", std::vector<std::string>(17)},
        {"15 short texts and an oversized last one", fifteen_and_big},
        {"5,242,881 bytes in 1,747,627 characters", {three_byte_chars}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingTokenizer tokenizer;
        const auto got = embed_texts_with(encoder, views(c.texts), tokenizer.function(), pool);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, "Embedding request exceeds limits");
        EXPECT_EQ(tokenizer.calls, 0u);
    }
}

// Both limits are inclusive: MAX_TEXTS texts pass, and so does one of exactly MAX_TEXT_BYTES. An
// empty request succeeds with an empty result and no tokenizer call.
TEST(EmbedTexts, WithinLimits) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool pool(1);
    CountingTokenizer tokenizer;
    const auto none = embed_texts_with(encoder, {}, tokenizer.function(), pool);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(tokenizer.calls, 0u);
    std::vector<std::string> sixteen(MAX_TEXTS, "ab");
    // With the fifteen two-byte texts the request totals 30 bytes more than MAX_TEXT_BYTES, so the
    // size limit applies to each text and not to their sum.
    sixteen[15] = std::string(MAX_TEXT_BYTES, 'z');
    const auto got = embed_texts_with(encoder, views(sixteen), tokenizer.function(), pool);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->size(), MAX_TEXTS);
    EXPECT_EQ(tokenizer.calls, MAX_TEXTS);
    // Texts 0 and 14 are both "ab" and must agree to the bit, wherever they stand in the request.
    EXPECT_TRUE(same_bits((*got)[0], (*got)[14]));
}

// The first failure ends the call: later texts are never tokenized.
TEST(EmbedTexts, StopsAtTheFirstFailure) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool pool(1);
    std::size_t calls = 0;
    const TokenizeText tokenize = [&](std::string_view text) -> std::optional<std::vector<std::uint32_t>> {
        ++calls;
        if (text == "fails") return std::nullopt;
        if (text == "nothing") return std::vector<std::uint32_t>{};
        // This call succeeds as far as the tokenizer is concerned; the id 10 is refused only when
        // the pipeline checks it against the encoder.
        if (text == "outside") return std::vector<std::uint32_t>{2, 10, 3};
        return std::vector<std::uint32_t>{2, 4, 3};
    };
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::size_t calls;
        const char* message;
    };
    // The third number is how many texts are tokenized, the failing one included. In the last row
    // it is 3 of 4, so the ids of each text must be checked before the next text is tokenized, not
    // after the whole request.
    const Case cases[] = {
        {"tokenizer fails", {"ok", "fails", "ok"}, 2, "Tokenization failed"},
        {"no tokens", {"nothing", "ok"}, 1, "Empty token sequence"},
        {"id outside the vocabulary", {"ok", "ok", "outside", "ok"}, 3, "Encoder computation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda counts into this one variable by reference, so it has to start again at zero
        // for each row.
        calls = 0;
        const auto got = embed_texts_with(encoder, views(c.texts), tokenize, pool);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(calls, c.calls);
    }
}

class EmbedTextsWithTokenizer : public ::testing::Test {
protected:
    void SetUp() override {
        auto tokenizer = tiny_tokenizer(BERT_PROCESSING);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may
        // dereference model_ without checking it.
        ASSERT_TRUE(tokenizer.has_value());
        model_.emplace(LoadedModel{std::move(*tokenizer), pipeline_encoder()});
    }
    // Empty until SetUp fills it, and built anew for each test.
    std::optional<LoadedModel> model_;
};

TEST_F(EmbedTextsWithTokenizer, VectorsAreUnitAndIndependentOfTheirNeighbours) {
    WorkerPool pool(2);
    // "Hello world." becomes 2 4 5 9 3 after lowercasing, and "the cats" becomes 2 6 7 8 3, with
    // "##s" as its own piece. The loop below fills the request with "cat 4" to "cat 15"; the
    // numbers are not in the vocabulary and become [UNK].
    std::vector<std::string> texts = {"Hello world.", "", "the cats", "Hello world."};
    while (texts.size() < MAX_TEXTS) texts.push_back("cat " + std::to_string(texts.size()));
    const auto all = embed_texts(*model_, views(texts), pool);
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), MAX_TEXTS);
    for (const auto& v : *all) expect_unit(v);
    EXPECT_TRUE(same_bits((*all)[0], (*all)[3]));
    // The braced list makes a temporary vector of strings that lives to the end of this statement,
    // long enough for the views used by the call.
    const auto alone = embed_texts(*model_, views({"the cats"}), pool);
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(same_bits((*alone)[0], (*all)[2]));
    // The empty text is [CLS] [SEP]: a valid vector.
    const std::vector<std::uint32_t> cls_sep = {2, 3};
    // Goes around the tokenizer, so it also confirms that an empty text yields just the ids 2 and
    // 3.
    const auto empty = embed_token_ids(model_->encoder, cls_sep, pool);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(same_bits(*empty, (*all)[1]));
}

// At 512 tokens the text is truncated: words appended after a space change nothing. A text of
// exactly 5,242,880 bytes passes the limit.
TEST_F(EmbedTextsWithTokenizer, LongTextsAreTruncated) {
    WorkerPool pool(1);
    std::string long_text;
    // Each word is one token, so 600 words are well over the 510 that fit between [CLS] and [SEP],
    // and the words added to the longer text fall past the cut.
    for (int i = 0; i < 600; ++i) long_text += i % 2 ? "hello " : "world ";
    std::string longer = long_text + "cat cat the";
    std::string limit_text;
    while (limit_text.size() + 6 <= MAX_TEXT_BYTES) limit_text += "hello ";
    // 873,813 repeats of six bytes give 5,242,878, so two 'x' bytes fill the text to the exact
    // limit.
    limit_text.append(MAX_TEXT_BYTES - limit_text.size(), 'x');
    ASSERT_EQ(limit_text.size(), MAX_TEXT_BYTES);
    const auto got = embed_texts(*model_, views({long_text, longer, limit_text}), pool);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(same_bits((*got)[0], (*got)[1]));
}

// The type ids the tokenizer assigns are ignored: zeros go to the encoder.
TEST(EmbedTexts, TypeIdsOfTheTokenizerAreIgnored) {
    auto tokenizer = tiny_tokenizer(TYPE_ONE_TEMPLATE);
    ASSERT_TRUE(tokenizer.has_value());
    const LoadedModel model{std::move(*tokenizer), pipeline_encoder()};
    WorkerPool pool(1);
    const auto got = embed_texts(model, views({"hello world"}), pool);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // The ids that "hello world" gets from the template. embed_token_ids takes no type ids, so
    // equal vectors show that the template's 1s did not reach the encoder.
    const std::vector<std::uint32_t> ids = {2, 4, 5, 3};
    const auto want = embed_token_ids(model.encoder, ids, pool);
    ASSERT_TRUE(want.ok());
    EXPECT_TRUE(same_bits(*want, (*got)[0]));
}

}  // namespace

namespace {

// Texts embedded in one request, in groups, give each the vector it gets alone; lengths here
// make groups split (300 + 300 > 512 ids) and vary within a group.
TEST(EmbedTexts, GroupedTextsMatchTextsAlone) {
    const TextEncoder encoder = pipeline_encoder();
    WorkerPool one(1), two(2);
    CountingTokenizer tokenizer;
    const TokenizeText tokenize = tokenizer.function();
    // With the two added ids the lengths are 3, 300, 13, 300, 2, 3 and 42. The two long texts
    // cannot share a group, and short ones, the empty text among them, stand before, between and
    // after them.
    const std::vector<std::string> texts = {"a", std::string(298, 'q'), "hello there", std::string(298, 'r'), "",
                                            "x", std::string(40, 'k')};
    // Two threads also with rows shared unevenly, as when one member runs slower.
    const std::vector<double> even, first_faster = {1.8, 0.6}, second_faster = {0.55, 1.9};
    struct Run {
        WorkerPool* pool;
        const std::vector<double>* weights;
    };
    // The uneven weights have two entries, one per thread, so they are run only with the pool of
    // two.
    for (const Run& run : {Run{&one, &even}, Run{&two, &even}, Run{&two, &first_faster}, Run{&two, &second_faster}}) {
        // Needs a name: it stays alive to the end of the iteration and so spans the grouped call.
        PinnedShares pinned(*run.weights);
        const auto got = embed_texts_with(encoder, views(texts), tokenize, *run.pool);
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_EQ(got->size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto ids = tokenize(texts[i]);
            // The reference is always computed on the pool of one thread, whichever pool the
            // grouped call used.
            const auto alone = embed_token_ids(encoder, *ids, one);
            ASSERT_TRUE(alone.ok());
            EXPECT_TRUE(same_bits(*alone, (*got)[i]))
                << "text " << i << ", threads " << run.pool->size() << ", weights " << run.weights->size();
        }
    }
}

}  // namespace

namespace {

// A model whose token-type table has no rows (type_vocab_size 0, a [0, H] table) loads, but has
// no row for the type id 0 the pipeline sends: every text fails, through the grouped path the
// service takes as through the forward pass, and nothing is read from the empty table.
TEST(EmbedTexts, TypeTableWithNoRowsFailsEveryText) {
    TinyShape shape = PIPELINE_SHAPE;
    shape.types = 0;
    const TextEncoder encoder = make_text_encoder(random_weights(shape, 77), settings_for(shape));
    WorkerPool one(1), two(2);
    for (WorkerPool* pool : {&one, &two}) {
        SCOPED_TRACE(pool->size());
        CountingTokenizer tokenizer;
        const auto got = embed_texts_with(encoder, views({"hello", "world"}), tokenizer.function(), *pool);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, "Encoder computation failed");
        // The first text already fails, so "world" is never tokenized.
        EXPECT_EQ(tokenizer.calls, 1u);
        // These ids are all inside the vocabulary, so the missing type row is what the three calls
        // below fail on: the check alone, the grouped pass and the single-text path.
        const std::vector<std::uint32_t> ids = {2, 4, 3};
        EXPECT_FALSE(check_sequence(encoder, ids).ok());
        EXPECT_FALSE(encoder_pooled(encoder, {ids}, *pool).ok());
        EXPECT_FALSE(embed_token_ids(encoder, ids, *pool).ok());
    }
}

}  // namespace
