// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The published tokenizer files in the shared fixtures folder (skipped when it is absent).

#include <gtest/gtest.h>

#include <string>

#include "tests/tokenizer/fixture.h"
#include "tests/support/test_support.h"

namespace {

using Ids = std::vector<std::uint32_t>;

// Replaces the padding and truncation a file may bring with the service's settings, so that the
// expected ids and lengths do not depend on how each published file is configured.
TextTokenizer load_shared(const std::string& path) {
    auto t = load_tokenizer_file(path);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
    TextTokenizer tokenizer = std::move(t.value());
    apply_service_settings(tokenizer);
    return tokenizer;
}

// want includes the special tokens, because ids_of adds them by default: the empty text gives 101
// and 102 with nothing between them.
struct SharedCase {
    const char* name;
    std::string text;
    Ids want;
};

// bge-small-en and bert-base-uncased share the uncased vocabulary.
const SharedCase UNCASED_CASES[] = {
    {"empty", "", {101, 102}},
    {"spaces and controls", " \t\x01 ", {101, 102}},
    {"hello world", "hello world", {101, 7592, 2088, 102}},
    {"case and punctuation", "Hello, World!", {101, 7592, 1010, 2088, 999, 102}},
    {"separator in text", "hello [SEP] world", {101, 7592, 102, 2088, 102}},
    {"lower-case separator is text", "hello [sep]", {101, 7592, 1031, 19802, 1033, 102}},
    {"accents stripped", "na\u00EFve caf\u00E9", {101, 15743, 7668, 102}},
    {"greedy subwords", "unaffable", {101, 14477, 20961, 3468, 102}},
};

TEST(SharedTokenizers, Uncased) {
    for (const char* model : {"bge-small-en", "bert-base-uncased"}) {
        SCOPED_TRACE(model);
        std::string path;
        SKIP_WITHOUT_SHARED_TOKENIZER(model, path);
        const TextTokenizer t = load_shared(path);
        EXPECT_EQ(t.vocab_size(), 30522u);
        EXPECT_EQ(t.token_to_id("[MASK]"), 103u);
        for (const auto& c : UNCASED_CASES) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(ids_of(t, c.text), c.want);
        }
    }
}

// Sets 600 words of one token each against a limit of 512. Two places go to the special tokens, so
// 510 words fit and 90 are left over; these fill a single overflow part, which gets two special
// tokens of its own, hence 92.
TEST(SharedTokenizers, TruncationOfLongTexts) {
    std::string path;
    SKIP_WITHOUT_SHARED_TOKENIZER("bge-small-en", path);
    const TextTokenizer t = load_shared(path);
    std::string text;
    for (int i = 0; i < 600; ++i) text += "hello ";
    auto r = encode_text(t, text, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().ids.size(), 512u);
    // Fatal on a mismatch, since the next line reads overflow[0].
    ASSERT_EQ(r.value().overflow.size(), 1u);
    EXPECT_EQ(r.value().overflow[0].ids.size(), 92u);
    // A word longer than 100 characters is one unknown token.
    EXPECT_EQ(ids_of(t, std::string(101, 'a')), (Ids{101, 100, 102}));
    // At exactly 100 characters the word is still split. More than three ids means at least two
    // pieces between the special tokens, which rules out a single unknown token.
    EXPECT_GT(ids_of(t, std::string(100, 'a')).size(), 3u);
}

TEST(SharedTokenizers, MultilingualCased) {
    std::string path;
    SKIP_WITHOUT_SHARED_TOKENIZER("bert-base-multilingual-cased", path);
    const TextTokenizer t = load_shared(path);
    EXPECT_EQ(t.vocab_size(), 119547u);
    // Case and accents are kept: these words differ.
    const Ids upper = ids_of(t, "Hello");
    const Ids lower = ids_of(t, "hello");
    EXPECT_NE(upper, lower);
    // Three ids are the two special tokens and one piece, so "Hello" is a vocabulary entry as a
    // whole.
    EXPECT_EQ(upper.size(), 3u);
    EXPECT_NE(ids_of(t, "caf\u00E9"), ids_of(t, "cafe"));
    EXPECT_EQ(ids_of(t, "\u4E2D\u6587").size(), 4u);  // each ideograph a word
}

TEST(SharedTokenizers, Chinese) {
    std::string path;
    SKIP_WITHOUT_SHARED_TOKENIZER("bert-base-chinese", path);
    const TextTokenizer t = load_shared(path);
    EXPECT_EQ(t.vocab_size(), 21128u);
    const Ids ids = ids_of(t, "\u6211\u7231\u5317\u4EAC");
    // Four ideographs of one token each, plus the two special tokens. Fatal on a mismatch because
    // front() and back() need a list that is not empty.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids.front(), 101u);
    EXPECT_EQ(ids.back(), 102u);
    // The bounds leave out the special tokens at both ends. 100 is the unknown token's id, so each
    // of the four characters must have been found in the vocabulary.
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) EXPECT_NE(ids[i], 100u);
}

}  // namespace
