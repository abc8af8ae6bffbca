// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Loading tokenizer.json: document rules, stage resolution, field rules, added-token
// registration, and every error path.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/json_reader.h"
#include "common/page_memory.h"
#include "tests/tokenizer/fixture.h"
#include "tests/support/test_support.h"
#include "tokenizer/tokenizer_state.h"

namespace {

// Reduces a load to one string: the error message, or "(loaded)" when there was no error. The
// error tests compare this string with the text they expect, so a bad document that loads shows up
// as an ordinary mismatch. Most of them start from the fixture members, change one through with()
// or without(), and turn the result into text with document(); the tests of accepted documents go
// through load() and then look into the tokenizer's state.
std::string load_error(const std::string& doc) {
    auto r = load_tokenizer_json(doc);
    if (r.ok()) return "(loaded)";
    return r.error().message;
}

std::string load_error(const Members& m) { return load_error(document(m)); }

TEST(TokenizerFile, BertFixtureLoads) {
    auto t = load(bert_members());
    ASSERT_TRUE(t.ok());
    // All five added tokens are already in the vocabulary, so the size is just its 26 entries, ids
    // 0 to 25.
    EXPECT_EQ(t->vocab_size(), 26u);
    EXPECT_EQ(t->token_to_id("hello"), 5u);
    EXPECT_EQ(t->token_to_id("[SEP]"), 3u);
    EXPECT_EQ(t->token_to_id("nothing"), std::nullopt);
}

TEST(TokenizerFile, VersionAbsentOrOne) {
    Members m = bert_members();
    ASSERT_TRUE(load(m).ok());
    // Only a version that is present gets checked: its absence is no error, whereas "2.0" is
    // refused in bad_cases().
    drop_member(m, "version");
    ASSERT_TRUE(load(m).ok());
}

// Each bad document and the start of its error text.
struct BadCase {
    const char* name;
    Members members;
    std::string want;  // the whole message, or its beginning when it ends with "..."
};

// Starts from a fresh fixture on each call, so cases cannot affect one another. set_member returns
// a reference to the local m, but the return type is a value, so the caller gets a copy that
// outlives it.
Members with(const std::string& key, const std::string& value) {
    Members m = bert_members();
    return set_member(m, key, value);
}

Members without(const std::string& key) {
    Members m = bert_members();
    return drop_member(m, key);
}

// Cuts a field out of the model text, from the opening quote of its name through the next comma.
// This works only for a field that is followed by another and whose value has no comma: for
// unk_token the text "unk_token": "[UNK]", goes and the rest remains valid JSON.
Members with_model_fields_removed(const std::string& field) {
    std::string model = wordpiece_model();
    const std::string needle = "\"" + field + "\":";
    const std::size_t at = model.find(needle);
    const std::size_t comma = model.find(',', at);
    model.erase(at, comma - at + 1);
    return with("model", model);
}

// The WordPiece model with `vocab` in place of its vocabulary object.
std::string vocab_replaced(const std::string& vocab) {
    std::string model = wordpiece_model();
    // 9 is the length of the searched text, quotes, colon and space included, so at is the
    // position of the vocabulary's opening brace.
    const std::size_t at = model.find("\"vocab\": ") + 9;
    // The last brace closes the model and stays; the vocabulary's own closing brace, just before
    // it, is replaced along with its contents.
    model.replace(at, model.rfind('}') - at, vocab);
    return model;
}

// Makes documents with one defect each, so that the expected message can come from that defect
// alone. Messages that end with a position are given by their beginning. The numeric limits are
// probed at their edge: 4294967296 is 2 to the power of 32, the first integer that does not fit in
// a u32.
std::vector<BadCase> bad_cases() {
    // Ends just before the value of type, so that each case can complete it. The same missing
    // field is reported differently by tag: "Bert" names clean_text, while "BertNormalizer" gets
    // the general message that no variant matched.
    const std::string bert_norm_no_clean =
        R"({"handle_chinese_chars": true, "strip_accents": null, "lowercase": true, "type": )";
    Members two_versions = bert_members();
    // Appended directly because set_member would overwrite the first version. The good "1.0" comes
    // first, so the case fails only if the second one is checked too.
    two_versions.emplace_back("version", "\"2.0\"");
    return {
        {"version 2.0", with("version", "\"2.0\""), "Unknown tokenizer version '2.0'"},
        {"version as a number", with("version", "1.0"), "invalid type: floating point `1.0`, expected a string..."},
        {"every version checked", two_versions, "Unknown tokenizer version '2.0'"},
        {"model missing", without("model"), "Model missing."},
        {"model null", with("model", "null"), "data did not match any variant of model..."},
        {"Bert normaliser without clean_text", with("normalizer", bert_norm_no_clean + "\"Bert\"}"),
         "missing field `clean_text`..."},
        {"BertNormalizer without clean_text", with("normalizer", bert_norm_no_clean + "\"BertNormalizer\"}"),
         "data did not match any variant of normalizer..."},
        {"pre-tokeniser of another type", with("pre_tokenizer", R"({"type": "NotAThing"})"),
         "data did not match any variant of pre_tokenizer..."},
        {"pre-tokeniser without type", with("pre_tokenizer", R"({})"),
         "data did not match any variant of pre_tokenizer..."},
        {"WordPiece without max_input_chars_per_word", with_model_fields_removed("max_input_chars_per_word"),
         "missing field `max_input_chars_per_word`..."},
        {"WordPiece without unk_token", with_model_fields_removed("unk_token"), "missing field `unk_token`..."},
        {"WordPiece without continuing_subword_prefix", with_model_fields_removed("continuing_subword_prefix"),
         "missing field `continuing_subword_prefix`..."},
        {"vocab id negative", with("model", wordpiece_model(R"("neg": -1)")),
         "invalid value: integer `-1`, expected u32..."},
        {"vocab id above 32 bits", with("model", wordpiece_model(R"("big": 4294967296)")),
         "invalid value: integer `4294967296`, expected u32..."},
        {"vocab id fractional", with("model", wordpiece_model(R"("frac": 1.5)")),
         "invalid type: floating point `1.5`, expected u32..."},
        {"vocab id a string", with("model", wordpiece_model(R"("s": "7")")),
         "invalid type: string \"7\", expected u32..."},
        {"vocab id null", with("model", wordpiece_model(R"("n": null)")), "invalid type: null, expected u32..."},
        {"vocab id true", with("model", wordpiece_model(R"("t": true)")), "invalid type: boolean `true`, expected u32..."},
        {"vocab id an array", with("model", wordpiece_model(R"("a": [1])")), "invalid type: sequence, expected u32..."},
        {"vocab id an object", with("model", wordpiece_model(R"("o": {"k": 1})")), "invalid type: map, expected u32..."},
        {"vocab a string", with("model", vocab_replaced(R"("words")")),
         "invalid type: string \"words\", expected a map..."},
        {"vocab an integer", with("model", vocab_replaced("12")), "invalid type: integer `12`, expected a map..."},
        {"vocab true", with("model", vocab_replaced("true")), "invalid type: boolean `true`, expected a map..."},
        {"vocab nested past the limit", with("model", vocab_replaced(std::string(130, '[') + std::string(130, ']'))),
         "recursion limit exceeded..."},
        {"truncation without stride", with("truncation", R"({"max_length": 512, "strategy": "LongestFirst"})"),
         "missing field `stride`..."},
        {"truncation unknown strategy", with("truncation", R"({"max_length": 5, "stride": 0, "strategy": "Most"})"),
         "unknown variant `Most`, expected one of `LongestFirst`, `OnlyFirst`, `OnlySecond`..."},
        {"truncation unknown direction",
         with("truncation", R"({"max_length": 5, "stride": 0, "strategy": "OnlyFirst", "direction": "Up"})"),
         "unknown variant `Up`, expected `Left` or `Right`..."},
        {"truncation duplicate field",
         with("truncation", R"({"max_length": 5, "stride": 0, "stride": 0, "strategy": "OnlyFirst"})"),
         "duplicate field `stride`..."},
        {"padding without pad_token",
         with("padding", R"({"strategy": "BatchLongest", "direction": "Right", "pad_id": 0, "pad_type_id": 0})"),
         "missing field `pad_token`..."},
        {"padding unknown strategy",
         with("padding",
              R"({"strategy": "Longest", "direction": "Right", "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})"),
         "unknown variant `Longest`, expected `BatchLongest` or `Fixed`..."},
        {"padding id above 32 bits",
         with("padding",
              R"({"strategy": {"Fixed": 8}, "direction": "Left", "pad_id": 4294967296, "pad_type_id": 0, "pad_token": "p"})"),
         "invalid value: integer `4294967296`, expected u32..."},
        {"added token duplicate id",
         with("added_tokens",
              R"([{"id": 1, "id": 2, "content": "x", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}])"),
         "duplicate field `id`..."},
        {"added token without special",
         with("added_tokens",
              R"([{"id": 1, "content": "x", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false}])"),
         "missing field `special`..."},
        {"added token flag not boolean",
         with("added_tokens",
              R"([{"id": 1, "content": "x", "single_word": 0, "lstrip": false, "rstrip": false, "normalized": false, "special": true}])"),
         "invalid type: integer `0`, expected a boolean..."},
        {"added tokens not an array", with("added_tokens", "{}"), "invalid type: map, expected a sequence..."},
        {"post-processor of no type", with("post_processor", R"({"type": "BertProcessing", "sep": ["[SEP]", 3]})"),
         "data did not match any variant of post_processor..."},
        {"BertProcessing duplicate field",
         with("post_processor", R"({"sep": ["[SEP]", 3], "cls": ["[CLS]", 2], "cls": ["[CLS]", 2]})"),
         "data did not match any variant of post_processor..."},
        {"template as a string",
         with("post_processor", R"({"type": "TemplateProcessing", "single": "[CLS] $A [SEP]", "pair": [], "special_tokens": {}})"),
         "data did not match any variant of post_processor..."},
        {"template group with ids and tokens of different lengths",
         with("post_processor",
              R"({"type": "TemplateProcessing", "single": [], "pair": [], "special_tokens": {"x": {"id": "x", "ids": [1, 2], "tokens": ["x"]}}})"),
         "data did not match any variant of post_processor..."},
        {"decoder without cleanup", with("decoder", R"({"type": "WordPiece", "prefix": "##"})"),
         "missing field `cleanup`..."},
        {"lone surrogate in a token", with("added_tokens", std::string("[") + added_token(30, "\\ud800", false) + "]"),
         "lone surrogate in string..."},
    };
}

// Compares whole messages, or only the part before a final "...". With "Model missing." the texts
// must be equal; with "trailing characters..." a message may go on after "characters", for example
// with its line and column. A message shorter than the wanted beginning does not match.
bool matches(const std::string& got, const std::string& want) {
    // The length test comes first because size() - 3 would wrap around for a shorter string.
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        return got.compare(0, want.size() - 3, want, 0, want.size() - 3) == 0;
    }
    return got == want;
}

TEST(TokenizerFile, BadDocuments) {
    for (const auto& c : bad_cases()) {
        // Adds the case's name to a failure, since all cases share the same expectation line.
        SCOPED_TRACE(c.name);
        const std::string got = load_error(c.members);
        EXPECT_TRUE(matches(got, c.want)) << "got: " << got;
    }
}

TEST(TokenizerFile, ErrorsCarryLineAndColumn) {
    const Members m = with("truncation", R"({"max_length": -5, "stride": 0, "strategy": "OnlyFirst"})");
    const std::string doc = document(m);
    // The document puts each member on its own line: truncation is on line 3.
    const std::size_t line_start = doc.find("  \"truncation\"");
    // Columns count from 1, and line_start is the first of the two indenting spaces. The minus
    // sign is 31 characters after it, so the error is expected at column 32.
    const std::size_t column = doc.find("-5") - line_start + 1;
    EXPECT_EQ(load_error(doc), std::string("invalid value: integer `-5`, expected u64 at line 3 column ") + std::to_string(column));
}

TEST(TokenizerFile, UnknownTopLevelKeyFailsAtItsColon) {
    Members m = bert_members();
    m.insert(m.begin() + 1, {"comment", "\"made by hand\""});
    const std::string doc = document(m);
    const std::size_t line_start = doc.find("  \"comment\"");
    const std::size_t colon = doc.find(':', line_start);
    // The key itself is read without complaint and the error is placed at the colon after it: two
    // spaces and the nine characters of "comment" in quotes come before it, which makes column 12.
    EXPECT_EQ(load_error(doc), std::string("expected `,` or `}` at line 3 column ") + std::to_string(colon - line_start + 1));
}

// Covers what may surround the root object. White space after it is accepted, anything else there
// is an error, and a document that ends where a value should start gives the same message whether
// it is empty or stops after a colon.
TEST(TokenizerFile, DocumentShape) {
    const std::string good = document(bert_members());
    EXPECT_EQ(load_error(good + " \t\r\n"), "(loaded)");
    EXPECT_TRUE(matches(load_error(good + "x"), "trailing characters..."));
    EXPECT_TRUE(matches(load_error(good + "{}"), "trailing characters..."));
    EXPECT_TRUE(matches(load_error("[]"), "invalid type: sequence, expected struct Tokenizer..."));
    EXPECT_TRUE(matches(load_error(""), "EOF while parsing a value..."));
    EXPECT_TRUE(matches(load_error("{\"model\": "), "EOF while parsing a value..."));
    // This document has no model either, so the message also shows that the encoding is reported
    // ahead of the missing member.
    EXPECT_EQ(load_error(std::string("{\"version\": \"1.0\xff\"}")), "stream did not contain valid UTF-8");
}

// Depth: root object (1), "added_tokens" array (2), entry object (3), then the nested arrays
// of an ignored member.
std::string nested_document(std::size_t total_levels) {
    // Three levels are taken up by the object, array and entry around the nest, so 127 levels need
    // 124 brackets. total_levels must be at least 3, or the unsigned subtraction wraps around.
    std::string nest(total_levels - 3, '[');
    nest += std::string(total_levels - 3, ']');
    Members m = bert_members();
    set_member(m, "added_tokens",
               R"([{"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false,)"
               R"( "normalized": false, "special": true, "ignored": )" +
                   nest + "}]");
    return document(m);
}

// Tests both sides of the limit: 127 levels load and 128 do not. The nest belongs to a member the
// loader has no use for, so the limit holds for skipped values as well.
TEST(TokenizerFile, NestingLimit) {
    EXPECT_EQ(load_error(nested_document(127)), "(loaded)");
    EXPECT_TRUE(matches(load_error(nested_document(128)), "recursion limit exceeded..."));
}

// With the fields of the BERT normaliser present, the tag does not decide: even "Anything" gives a
// BERT stage. That differs from the pre-tokeniser, where an unknown type is refused in
// bad_cases().
TEST(TokenizerFile, NormalizerSpellingsAgree) {
    for (const char* type : {"BertNormalizer", "Bert", "Anything"}) {
        SCOPED_TRACE(type);
        auto t = load(with("normalizer", std::string(R"({"type": ")") + type +
                                             R"(", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})"));
        ASSERT_TRUE(t.ok());
        const auto& n = t->state().normalizer;
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->type, NormalizerStage::Type::BERT);
        EXPECT_TRUE(n->bert.clean_text && n->bert.handle_chinese_chars && n->bert.lowercase);
        // A null strip_accents is kept as having no value, which is not the same as false.
        EXPECT_FALSE(n->bert.strip_accents.has_value());
    }
    // Of a member given twice the last counts.
    auto t = load(with("normalizer",
                       R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "lowercase": true, "lowercase": false})"));
    ASSERT_TRUE(t.ok());
    // The repeated lowercase ends as false. Truncation, padding and added tokens are stricter: a
    // repeated field in truncation or in an added token is an error in bad_cases().
    EXPECT_FALSE(t->state().normalizer->bert.lowercase);
}

TEST(TokenizerFile, StagesAccepted) {
    // Extra members of the pre-tokeniser are ignored.
    EXPECT_TRUE(load(with("pre_tokenizer", R"({"type": "BertPreTokenizer", "extra": [1, 2]})")).ok());
    // A model without "type" is found on the untagged path.
    std::string untyped = wordpiece_model();
    // The searched text must match the spacing in wordpiece_model() exactly. If it were not found,
    // erase would get npos as its position and throw.
    untyped.erase(untyped.find(R"("type": "WordPiece", )"), std::string(R"("type": "WordPiece", )").size());
    auto t = load(with("model", untyped));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->state().model.type, ModelStage::Type::WORDPIECE);
    // Null stages are absent stages.
    auto n = load(with("normalizer", "null"));
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->state().normalizer.has_value());
    auto p = load(with("padding", "null"));
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->state().padding.has_value());
}

// The fields present, not the tag, choose the kind. Both of the first two documents say
// "BertProcessing", yet the one that also has trim_offsets and add_prefix_space is taken as
// ROBERTA.
TEST(TokenizerFile, PostProcessorOrderOfTrial) {
    auto bert = load(with("post_processor", R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})"));
    ASSERT_TRUE(bert.ok());
    EXPECT_EQ(bert->state().post_processor->type, PostProcessorStage::Type::BERT);
    // The id is the 102 written in the post-processor, although the fixture vocabulary has [SEP]
    // at 3: the two are not reconciled on loading.
    EXPECT_EQ(bert->state().post_processor->sep_id, 102u);
    auto roberta = load(with("post_processor",
                             R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101], "trim_offsets": true, "add_prefix_space": true})"));
    ASSERT_TRUE(roberta.ok());
    EXPECT_EQ(roberta->state().post_processor->type, PostProcessorStage::Type::ROBERTA);
    auto sequence = load(with("post_processor",
                              R"({"type": "Sequence", "processors": [{"type": "ByteLevel", "trim_offsets": true}, {"sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}]})"));
    ASSERT_TRUE(sequence.ok());
    EXPECT_EQ(sequence->state().post_processor->type, PostProcessorStage::Type::SEQUENCE);
    // The processors' counts are added up: ByteLevel adds no tokens, and the second processor,
    // recognised without a type, adds its two.
    EXPECT_EQ(sequence->state().post_processor->reserve(), 2u);
}

TEST(TokenizerFile, TemplateReserve) {
    auto t = load(with("post_processor",
                       R"({"type": "TemplateProcessing",)"
                       R"( "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},)"
                       R"(  {"SpecialToken": {"id": "pair2", "type_id": 0}}, {"SpecialToken": {"id": "absent", "type_id": 0}}],)"
                       R"( "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],)"
                       R"( "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},)"
                       R"(  "pair2": {"id": "whatever", "ids": [3, 4], "tokens": ["[SEP]", "[MASK]"]}}})"));
    ASSERT_TRUE(t.ok());
    // The reserve is the number of ids the special tokens of the template will add. [CLS] gives 1,
    // pair2 gives 2, the sequence A gives none, and "absent", which special_tokens does not
    // define, gives none either: 3 in all. pair2 is found by its key in the map, not by the id
    // "whatever" inside it.
    EXPECT_EQ(t->state().post_processor->single_reserve, 3u);
    // The pair template consists of two sequences only, so nothing is reserved for it.
    EXPECT_EQ(t->state().post_processor->pair_reserve, 0u);
}

TEST(TokenizerFile, TruncationAndPaddingRecords) {
    auto t = load(with("truncation", R"({"max_length": 512, "strategy": "LongestFirst", "stride": 0})"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->state().truncation.has_value());
    // The document gives no direction, so this is the default.
    EXPECT_EQ(t->state().truncation->direction, TruncationDirection::RIGHT);
    EXPECT_EQ(t->state().truncation->max_length, 512u);
    auto p = load(with("padding",
                       R"({"strategy": {"Fixed": 8}, "direction": "Left", "pad_to_multiple_of": null, "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})"));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->state().padding.has_value());
    // The strategy is an object here, {"Fixed": 8}, and is split into a flag and a length.
    EXPECT_TRUE(p->state().padding->fixed);
    EXPECT_EQ(p->state().padding->fixed_length, 8u);
}

// The id written in an added-token entry is not binding. A content the vocabulary knows takes the
// vocabulary's id, and a new one takes the next free id, starting at 26 after the fixture's
// entries: "<two>" asks for 9 and gets 27.
TEST(TokenizerFile, AddedTokenRegistration) {
    // [MASK] claims id 5 but the vocabulary has it at 4; new contents get 26, 27 in file order;
    // a repeated content keeps its first id; empty content is skipped.
    auto t = load(with("added_tokens", std::string("[") + added_token(5, "[MASK]", true) + ", " + added_token(0, "<new>", false) +
                                           ", " + added_token(0, "", true) + ", " + added_token(9, "<two>", true) +
                                           ", " + added_token(1, "<new>", true) + "]"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->token_to_id("[MASK]"), 4u);
    EXPECT_EQ(t->token_to_id("<new>"), 26u);
    EXPECT_EQ(t->token_to_id("<two>"), 27u);
    // vocab_size() counts the model's vocabulary alone, so the two new tokens leave it at 26 even
    // though their ids lie beyond it.
    EXPECT_EQ(t->vocab_size(), 26u);
    const ExtraTokenTable& table = t->state().added;
    ASSERT_EQ(table.specials.size(), 3u);  // [MASK], <two>, <new>
    EXPECT_EQ(table.specials[2].content, "<new>");
    ASSERT_EQ(table.non_specials.size(), 1u);  // the first <new>, registered while not yet special
    // The two "<new>" entries share id 26. Each left its trace in the list for its own kind, while
    // the map keeps one record per id and the later entry has replaced the earlier.
    EXPECT_TRUE(table.id_to_entry.at(26).special);  // the later entry's record
}

TEST(TokenizerFile, RepeatedKeyProcessedAgain) {
    Members m = bert_members();
    // Appended, because set_member would replace the first normaliser and leave the key in the
    // document once. The second occurrence is null and must clear the stage the first one set.
    m.emplace_back("normalizer", "null");
    auto t = load(m);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->state().normalizer.has_value());
}

// Loading and encoding are separate hurdles: a stage of a kind the encoder does not handle is
// accepted in the file, and the refusal comes as an error from encode_text.
TEST(TokenizerFile, OtherStageTypesLoadButDoNotEncode) {
    // Members serves here just as a list of key and value pairs. Each pair goes into a document of
    // its own, so the repeated keys do not meet.
    for (const auto& [key, value] : Members{
             {"normalizer", R"({"type": "NFC"})"},
             {"normalizer", R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"}]})"},
             {"pre_tokenizer", R"({"type": "Whitespace"})"},
             {"model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": []})"},
             {"model", R"({"vocab": {"a": 0}, "unk_token": "a"})"},
         }) {
        SCOPED_TRACE(value);
        auto t = load(with(key, value));
        ASSERT_TRUE(t.ok());
        auto e = encode_text(t.value(), "hello", true);
        ASSERT_FALSE(e.ok());
        EXPECT_TRUE(matches(e.error().message, "Encoding error: ...")) << e.error().message;
    }
}

// Vocabulary keys are decoded as every JSON string is: escapes, surrogate pairs, and a lone
// surrogate as its three-byte form (a vocabulary key is not refused for it).
TEST(TokenizerFile, VocabularyKeysDecoded) {
    // written is the text between the quotes in the file, with its escapes still in it; decoded is
    // the bytes that token_to_id must find it under.
    struct KeyCase {
        const char* name;
        const char* written;
        std::string decoded;
    };
    const KeyCase cases[] = {
        {"two-byte escape", R"(caf\u00e9s)", "caf\xC3\xA9s"},
        {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"quote and backslash", R"(a\"b\\c)", "a\"b\\c"},
        {"control escapes", R"(t\tn\nslash\/)", "t\tn\nslash/"},
        {"lone low surrogate", R"(\udc00x)", "\xED\xB0\x80x"},
        {"escaped continuation prefix", R"(\u0023\u0023zz)", "##zz"},
        {"raw UTF-8", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = load(with("model", wordpiece_model(std::string("\"") + c.written + "\": 40")));
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->token_to_id(c.decoded), 40u);
        // The 26 fixture entries and the one new key: none of the decoded forms coincides with an
        // existing entry.
        EXPECT_EQ(t->vocab_size(), 27u);
    }
    // The continuing piece is found under its decoded prefix.
    auto t = load(with("model", wordpiece_model(R"("\u0023\u0023zz": 40)")));
    ASSERT_TRUE(t.ok());
    // "hello" is 5 and the rest, "zz", is looked up as "##zz", which gives 40. 2 and 3 are [CLS]
    // and [SEP].
    EXPECT_EQ(ids_of(t.value(), "hellozz"), (std::vector<std::uint32_t>{2, 5, 40, 3}));
}

// A key given again is one entry with the id it was given last, for the whole-key lookup, the
// continuation lookup and the trie that long words go through.
TEST(TokenizerFile, RepeatedVocabularyKeys) {
    auto t = load(with("model", wordpiece_model(R"("hello": 40, "##zz": 41, "##zz": 42, "hello": 43, "##zz": 44)")));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->vocab_size(), 27u);  // 26 + "##zz"
    // "hello" is in the document three times: as 5 from the fixture, then as 40 and 43.
    EXPECT_EQ(t->token_to_id("hello"), 43u);
    EXPECT_EQ(t->token_to_id("##zz"), 44u);
    EXPECT_EQ(ids_of(t.value(), "hellozz"), (std::vector<std::uint32_t>{2, 43, 44, 3}));
    // 25 bytes: long enough for the trie.
    std::vector<std::uint32_t> want{2, 43};
    // The 20 letters are consumed two at a time by "##zz", which makes ten pieces.
    want.insert(want.end(), 10, 44u);
    want.push_back(3);
    EXPECT_EQ(ids_of(t.value(), "hello" + std::string(20, 'z')), want);
}

// A vocabulary far larger than the fixture's (its tables outgrow any initial size), with keys
// of many lengths, escaped keys, repeats and continuing pieces; every key is found with its id.
TEST(TokenizerFile, LargeVocabulary) {
    std::string extra;
    std::vector<std::pair<std::string, std::uint32_t>> want;
    std::uint32_t id = 26;
    for (int k = 0; k < 40000; ++k) {
        // Key k is an optional "##", then k % 23 letters q, then k in decimal. The number at the
        // end makes the keys distinct, and the run of q varies their length: k = 0 gives "##0" and
        // k = 7 gives "qqqqqqq7".
        const std::string key = (k % 3 == 0 ? "##" : "") + std::string(static_cast<std::size_t>(k % 23), 'q') + std::to_string(k);
        extra += "\"" + key + "\": " + std::to_string(id) + ", ";
        want.emplace_back(key, id++);
    }
    // An escaped key, and key 7 ("qqqqqqq7") again: its last id counts.
    extra += R"("\u00e9\u00e9": 1000000, "qqqqqqq7": 1000001)";
    want.emplace_back("\xC3\xA9\xC3\xA9", 1000000);
    // The loop adds one entry per k, so the index in want is k itself. Key 7 had id 33 until the
    // repeat at the end of the document.
    want[7].second = 1000001;
    auto t = load(with("model", wordpiece_model(extra)));
    ASSERT_TRUE(t.ok());
    // 40000 generated keys and the escaped one are new; the repeated "qqqqqqq7" adds no entry.
    EXPECT_EQ(t->vocab_size(), 26u + 40001u);
    for (const auto& [key, key_id] : want) {
        // Fatal, so that a broken table stops at the first wrong key and does not report tens of
        // thousands.
        ASSERT_EQ(t->token_to_id(key), key_id) << key;
    }
    // "qqqqqqq7" does match the beginning, but with no piece for the rest the whole word becomes
    // one [UNK]; the part already matched is dropped.
    EXPECT_EQ(ids_of(t.value(), "qqqqqqq7hello"), (std::vector<std::uint32_t>{2, 1, 3}));  // no "##hello"
    EXPECT_EQ(ids_of(t.value(), "qqqqqqq7"), (std::vector<std::uint32_t>{2, 1000001, 3}));
    // The longest match wins. Key 70 is "q70", since 70 % 23 is 1, so the whole word is not an
    // entry and the match falls back to "qqqqqqq7".
    EXPECT_EQ(ids_of(t.value(), "qqqqqqq70"), (std::vector<std::uint32_t>{2, 1000001, 26, 3}));  // "##0" is 26
}

// A file cut anywhere inside its vocabulary is refused with the syntax error of the cut, at its
// line and column, as a reader of the whole document finds it.
TEST(TokenizerFile, TruncatedInsideTheVocabulary) {
    const std::string doc = document(with("model", wordpiece_model(R"("caf\u00e9": 40, "\ud83d\ude00": 41)")));
    const std::size_t begin = doc.find("\"vocab\"");
    // This is the closing brace of the root object. The loop stops short of it, so each part is
    // incomplete, including those cut after the vocabulary has ended.
    const std::size_t end = doc.rfind('}');
    ASSERT_NE(begin, std::string::npos);
    for (std::size_t cut = begin; cut < end; ++cut) {
        SCOPED_TRACE(cut);
        const std::string part = doc.substr(0, cut);
        // The general JSON reader provides the expected error, with the nesting limit that
        // NestingLimit finds for the loader. Its message must be matched in full, position
        // included, so a change to the wording or the counting in one of the two has to be made in
        // both.
        auto tree = json::parse_document(part, 127);
        ASSERT_FALSE(tree.ok());
        EXPECT_EQ(load_error(part), tree.error().describe());
    }
    // One spelled out: the cut inside a key.
    const std::size_t key = doc.find("\"[UNK]\"");
    // Lines count from 1, so it is the number of line breaks before the quote, plus one.
    const std::size_t line = static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<long>(key), '\n')) + 1;
    // The part ends with the quote and two more characters. Subtracting the position of the
    // preceding line break gives the one-based column of the last character kept.
    const std::size_t column = key + 3 - doc.rfind('\n', key);
    EXPECT_EQ(load_error(doc.substr(0, key + 3)),
              "EOF while parsing a string at line " + std::to_string(line) + " column " + std::to_string(column));
}

TEST(TokenizerFile, FileErrors) {
    EXPECT_FALSE(load_tokenizer_file("/nonexistent/tokenizer.json").ok());
    TempDir dir;
    // A directory exists as a path but has no contents to read, and must give an error just as the
    // missing file does.
    EXPECT_FALSE(load_tokenizer_file(dir.path()).ok());
    const std::string path = dir.write_file("tokenizer.json", document(bert_members()));
    EXPECT_TRUE(load_tokenizer_file(path).ok());
}

// A file of page_memory::OWN_MAPPING_BYTES or more is read into a mapping of its own: the same
// tokenizer as from its bytes.
TEST(TokenizerFile, LargeFileReadWhole) {
    std::string extra;
    // Ids go on from the fixture's: key k has 26 + k, so key17 is 43 and key29999 is 30025.
    for (int k = 0; k < 30000; ++k) extra += "\"key" + std::to_string(k) + "\": " + std::to_string(26 + k) + ", ";
    extra += R"("last": 30026)";
    const std::string doc = document(with("model", wordpiece_model(extra)));
    // Guards the test itself: with a smaller document it would still pass, but without reaching
    // the mapping it is meant for.
    ASSERT_GE(doc.size(), page_memory::OWN_MAPPING_BYTES);
    TempDir dir;
    auto from_file = load_tokenizer_file(dir.write_file("tokenizer.json", doc));
    ASSERT_TRUE(from_file.ok()) << from_file.error().message;
    // 26 fixture entries, 30000 generated ones and "last".
    EXPECT_EQ(from_file->vocab_size(), 30027u);
    EXPECT_EQ(from_file->token_to_id("key29999"), 30025u);
    EXPECT_EQ(from_file->token_to_id("last"), 30026u);
    // "key17" is found as a whole word, since letters and digits are not split from each other.
    EXPECT_EQ(ids_of(from_file.value(), "hello key17 last"), (std::vector<std::uint32_t>{2, 5, 43, 30026, 3}));
}

}  // namespace
