// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/tokenizer/fixture.h"

#include <gtest/gtest.h>

// Fixture vocabulary:
//   [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, [MASK] 4, hello 5, world 6, un 7, ##aff 8, ##able 9,
//   "," 10, "!" 11, a 12, b 13, c 14, ab 15, x 16, y 17, "<t>" 18 (not used as a word), "[" 19,
//   "]" 20, sep 21, "##b" 22, naive 23, cafe 24, ok 25
static const char* const VOCAB =
    R"("[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "hello": 5, "world": 6, "un": 7,)"
    R"( "##aff": 8, "##able": 9, ",": 10, "!": 11, "a": 12, "b": 13, "c": 14, "ab": 15, "x": 16, "y": 17,)"
    R"( "<t>": 18, "[": 19, "]": 20, "sep": 21, "##b": 22, "naive": 23, "cafe": 24, "ok": 25)";

// Builds the model as JSON text by splicing extra_vocab into the vocabulary object just before its
// closing brace. The argument must be bare members without a leading or trailing comma, such as
// "##zz": 41. Keys are not compared with the fixture's, so a repeated "hello" stays in the text
// twice and the loader has to settle it.
std::string wordpiece_model(const std::string& extra_vocab) {
    std::string vocab = VOCAB;
    // The separator goes in only with extra entries; added for an empty string it would leave a
    // trailing comma, which JSON forbids.
    if (!extra_vocab.empty()) vocab += ", " + extra_vocab;
    return R"({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",)"
           R"( "max_input_chars_per_word": 100, "vocab": {)" +
           vocab + "}}";
}

std::string added_token(unsigned id, const std::string& content, bool special, bool normalized, bool single_word,
                        bool lstrip, bool rstrip) {
    // std::to_string would turn a flag into 0 or 1, and the loader refuses a number where it
    // expects a boolean.
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"id\": ") + std::to_string(id) + ", \"content\": \"" + content + "\", \"single_word\": " + b(single_word) +
           ", \"lstrip\": " + b(lstrip) + ", \"rstrip\": " + b(rstrip) + ", \"normalized\": " + b(normalized) +
           ", \"special\": " + b(special) + "}";
}

// Each value is raw JSON text, which is why the version carries its own quotes while null stands
// bare. The ids in added_tokens and post_processor repeat those of VOCAB and have to change
// together with it.
Members bert_members() {
    return {
        {"version", "\"1.0\""},
        {"truncation", "null"},
        {"padding", "null"},
        {"added_tokens", std::string("[") + added_token(0, "[PAD]", true) + ", " + added_token(1, "[UNK]", true) + ", " +
                             added_token(2, "[CLS]", true) + ", " + added_token(3, "[SEP]", true) + ", " +
                             added_token(4, "[MASK]", true) + "]"},
        {"normalizer", R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,)"
                       R"( "strip_accents": null, "lowercase": true})"},
        {"pre_tokenizer", R"({"type": "BertPreTokenizer"})"},
        {"post_processor", R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})"},
        {"decoder", R"({"type": "WordPiece", "prefix": "##", "cleanup": true})"},
        {"model", wordpiece_model()},
    };
}

// Overwrites the first member with the key in place, so the member order, and with it the line
// numbers some tests expect, stays as it was. To get a key twice, a test has to append to the
// vector itself.
Members& set_member(Members& members, const std::string& key, const std::string& value) {
    for (auto& [k, v] : members) {
        if (k == key) {
            v = value;
            return members;
        }
    }
    members.emplace_back(key, value);
    return members;
}

Members& drop_member(Members& members, const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return members;
}

std::string document(const Members& members) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += "  \"" + members[i].first + "\": " + members[i].second;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. The test goes
// on after a failure, so callers check ok() before they use the tokenizer.
Result<TextTokenizer, TokenizerError> load(const Members& members) {
    auto result = load_tokenizer_json(document(members));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result;
}

// A failed ASSERT in here returns from this function only, not from the calling test.
void apply_service_settings(TextTokenizer& tokenizer) {
    clear_padding(tokenizer);
    TruncationSettings t;
    t.max_length = 512;
    ASSERT_TRUE(set_truncation(tokenizer, t).ok());
}

std::vector<std::uint32_t> ids_of(const TextTokenizer& tokenizer, const std::string& text, bool add_special) {
    auto e = encode_text(tokenizer, text, add_special);
    EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error().message);
    // The empty list differs from an expectation that holds special tokens, so the caller's
    // comparison fails as well.
    if (!e.ok()) return {};
    // The ids-only path gives the same ids.
    auto ids = encode_ids(tokenizer, text, add_special);
    EXPECT_TRUE(ids.ok()) << text << ": " << (ids.ok() ? "" : ids.error().message);
    if (ids.ok()) {
        EXPECT_EQ(ids.value(), e.value().ids) << text;
    }
    return e.value().ids;
}
