// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// encode_ids against encode_text, its oracle: the same ids, or the same error, for random
// texts under random tokenizer settings (normaliser switches, post-processors, added-token
// flags, truncation, padding, a vocabulary with and without its unknown token), and for long
// texts where the ids-only path stops early or cuts the text into chunks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "tests/support/test_support.h"
#include "tests/tokenizer/fixture.h"

namespace {

// Text fragments that reach every stage: vocabulary words and subwords, case, accents and
// marks that canonical ordering moves, CJK, controls and every kind of whitespace, punctuation,
// added-token contents and near misses, and words longer than a small per-word limit.
const char* const FRAGMENTS[] = {
    "hello", "world", "Hello", "unaffable", "un", "aff", "able", "a", "b", "ab", "c", "x", "y", "ok",
    "NA\u00CFVE", "caf\u00E9", "Cafe\u0301", "a\u0323\u0301", "a\u0301\u0323", "\u0130stanbul", "\u1E9E",
    "\u4E2D", "\u6587", "\u4E2D\u6587ok", "\u3042", " ", "  ", "\t", "\n", "\r\n", "\u00A0", "\u3000",
    "\u200B", "\u00AD", "\x01", "\x0B", "\u0085", ",", "!", ".", "...", "[", "]", "$5+3=8", "don't",
    "[SEP]", "[sep]", "[CLS]", "[MASK]", "[SE", "<t>", "<t", " <t> ", "zzz", "qwertyuiopasdfg",
    "\U0001D165\U0001D16D", "\u0301", "\u0345\u0301", "\uFFFD", "\uE000", "##b", "#",
};

std::string random_text(TestRng& rng, std::size_t fragments) {
    std::string text;
    for (std::size_t k = 0; k < fragments; ++k) {
        text += FRAGMENTS[rng.next() % std::size(FRAGMENTS)];
        if (rng.next() % 3 == 0) text += ' ';
    }
    return text;
}

const char* pick(TestRng& rng, std::initializer_list<const char*> options) {
    return options.begin()[rng.next() % options.size()];
}

const char* boolean(TestRng& rng) { return rng.next() % 2 ? "true" : "false"; }

// A BERT-family document with random settings.
std::string random_document(TestRng& rng) {
    Members m = bert_members();
    const std::string bert_normalizer = std::string(R"({"type": "BertNormalizer", "clean_text": )") + boolean(rng) +
                                        R"(, "handle_chinese_chars": )" + boolean(rng) + R"(, "strip_accents": )" +
                                        pick(rng, {"null", "true", "false"}) + R"(, "lowercase": )" + boolean(rng) + "}";
    switch (rng.next() % 4) {
        case 0: set_member(m, "normalizer", "null"); break;
        case 1: set_member(m, "normalizer", R"({"type": "Sequence", "normalizers": [)" + bert_normalizer + "]}"); break;
        default: set_member(m, "normalizer", bert_normalizer); break;
    }
    if (rng.next() % 5 == 0) set_member(m, "pre_tokenizer", "null");
    const char* const cls = R"({"SpecialToken": {"id": "[CLS]", "type_id": 0}})";
    const char* const sep = R"({"SpecialToken": {"id": "[SEP]", "type_id": 1}})";
    const char* const a = R"({"Sequence": {"id": "A", "type_id": 1}})";
    const std::string groups =
        R"("special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},)"
        R"( "[SEP]": {"id": "[SEP]", "ids": [3, 4], "tokens": ["[SEP]", "[MASK]"]}}})";
    const auto templ = [&](const std::string& single) {
        return R"({"type": "TemplateProcessing", "single": [)" + single + R"(], "pair": [], )" + groups;
    };
    switch (rng.next() % 8) {
        case 0: set_member(m, "post_processor", "null"); break;
        case 1: set_member(m, "post_processor", templ(std::string(cls) + ", " + a + ", " + sep)); break;
        case 2: set_member(m, "post_processor", templ(std::string(a) + ", " + a + ", " + sep)); break;
        case 3: set_member(m, "post_processor", templ(a)); break;
        case 4:  // a missing group: fails once special tokens are added
            set_member(m, "post_processor", templ(std::string(cls) + R"(, {"SpecialToken": {"id": "[X]", "type_id": 0}}, )" + a));
            break;
        case 5:  // sequence B in the single layout
            set_member(m, "post_processor", templ(std::string(cls) + R"(, {"Sequence": {"id": "B", "type_id": 0}})"));
            break;
        case 6:
            set_member(m, "post_processor",
                       R"({"type": "Sequence", "processors": [{"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},)"
                       R"( {"type": "BertProcessing", "sep": ["!", 11], "cls": [",", 10]}]})");
            break;
        default: break;  // BertProcessing
    }
    std::string added = "[";
    const char* const contents[] = {"[SEP]", "[CLS]", "<t>", "ab", "x y", "\\u0130X", "\\u4E2D", "caf\\u00E9", "a", " ", "!"};
    for (const char* content : contents) {
        if (rng.next() % 3 != 0) continue;
        if (added.size() > 1) added += ", ";
        added += added_token(static_cast<unsigned>(rng.next() % 40), content, rng.next() % 2, rng.next() % 2, rng.next() % 2,
                             rng.next() % 2, rng.next() % 2);
    }
    set_member(m, "added_tokens", added + "]");
    std::string model = wordpiece_model("\"z\": 26, \"##z\": 27, \"e\": 28, \"##e\": 29");
    if (rng.next() % 4 == 0) model.replace(model.find("\"[UNK]\": 1, "), 12, "");
    const std::string limit = std::to_string(rng.next() % 2 ? 100 : 2 + rng.next() % 6);
    model.replace(model.find("100"), 3, limit);
    set_member(m, "model", model);
    if (rng.next() % 4 != 0) {
        set_member(m, "truncation", std::string(R"({"max_length": )") + std::to_string(rng.next() % 14) +
                                        R"(, "stride": )" + std::to_string(rng.next() % 4) + R"(, "strategy": ")" +
                                        pick(rng, {"LongestFirst", "OnlyFirst", "OnlySecond"}) + R"(", "direction": ")" +
                                        pick(rng, {"Right", "Right", "Left"}) + "\"}");
    }
    if (rng.next() % 4 == 0) {
        set_member(m, "padding", std::string(R"({"strategy": )") + pick(rng, {R"("BatchLongest")", R"({"Fixed": 9})"}) +
                                     R"(, "direction": ")" + pick(rng, {"Left", "Right"}) + R"(", "pad_to_multiple_of": )" +
                                     pick(rng, {"null", "4"}) + R"(, "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})");
    }
    return document(m);
}

// Same ok-ness, same ids, same error message.
void expect_same(const TextTokenizer& t, const std::string& text, bool add_special) {
    auto full = encode_text(t, text, add_special);
    auto ids = encode_ids(t, text, add_special);
    ASSERT_EQ(full.ok(), ids.ok()) << (full.ok() ? ids.error().message : full.error().message);
    if (full.ok()) {
        EXPECT_EQ(ids.value(), full.value().ids);
    } else {
        EXPECT_EQ(ids.error().message, full.error().message);
    }
    // The entry point for text already checked as UTF-8 gives the same.
    if (const auto valid = utf8::ValidText::validated(text)) {
        auto checked = encode_ids(t, *valid, add_special);
        ASSERT_EQ(checked.ok(), ids.ok());
        if (checked.ok()) {
            EXPECT_EQ(checked.value(), ids.value());
        } else {
            EXPECT_EQ(checked.error().message, ids.error().message);
        }
    }
}

TEST(EncodeIds, SameAsEncodeTextUnderRandomSettings) {
    TestRng rng(20261216);
    for (int doc = 0; doc < 300; ++doc) {
        const std::string json = random_document(rng);
        auto loaded = load_tokenizer_json(json);
        ASSERT_TRUE(loaded.ok()) << json << "\n" << loaded.error().message;
        for (int k = 0; k < 12; ++k) {
            const std::string text = random_text(rng, rng.next() % 24);
            const bool add_special = rng.next() % 4 != 0;
            SCOPED_TRACE(json + "\ntext: " + text + (add_special ? "" : " (no special tokens)"));
            expect_same(loaded.value(), text, add_special);
        }
    }
}

// Texts beyond the chunk size (64 KiB), under the service's settings and under truncation that
// keeps the last tokens, with and without the unknown token: early stops, chunk cuts after
// whitespace, punctuation and CJK ideographs, and texts without any cut. Both paths cut long
// texts into chunks alike, so each text is also checked against a tokenizer that does not cut:
// one with a normalised added token (which could span a cut) that never occurs in the texts.
TEST(EncodeIds, SameAsEncodeTextOnLongTexts) {
    TestRng rng(77);
    struct LongCase {
        const char* name;
        std::string unit;
    };
    const LongCase cases[] = {
        {"prose", "Hello, world! unaffable na\u00EFve zzz [SEP] don't "},
        {"punctuation", ".,;:!?-()[]{}'\"/\\$%&*+<=>@^_`|~#"},
        {"cjk", "\u4E2D\u6587\u4E00\u9FFF"},
        {"cjk and marks", "\u4E2D\u0301\u0323a\u0323\u0301"},
        {"one word", "abababab"},
        {"marks", "\u0301\u0323\U0001D165"},
        {"controls between words", "a\x0B" "b\x0C" "c "},
        // One word longer than the per-word limit, then ended (or not) in every way: the ids
        // path finds where such a word ends without normalising it.
        {"one long word", "\u0130"},
        {"Greek capitals with tonos", "\u0386\u0388\u0389\u038A\u038C\u038E\u038F"},
        {"Hangul", "\uAC00\uAC01\uD7A3\uB098"},
        {"spacing marks", "\U0001D16D\U0001D165"},
        {"letter and acute", "a\u0301"},
        {"removed characters", "\u200B\u200B\u200B\u200B\u200B\u200B\u200B\u200Bq"},
        {"long words and spaces", std::string(150, 'q') + "   \t\n\r" + std::string(3, 'q') + " "},
        {"long words and punctuation", std::string(130, 'Q') + "." + "\u0130\u0130!"},
        {"long word ended by CJK", std::string(120, 'x') + "\u4E2D"},
        {"long word ended by a non-ASCII space", std::string(120, 'x') + "\u00A0" + "ab"},
        {"long word ended by non-ASCII punctuation", std::string(120, 'x') + "\u00BF" + "ab\u2014cd "},
        {"long word with a decomposing question mark", std::string(120, 'x') + "\u037E" + "ab"},
        {"long word ended by a vertical tab", std::string(120, 'x') + "\x0B" + "ab "},
        {"long runs of spaces", "word" + std::string(100, ' ') + "\t\n" + std::string(63, ' ') + "x"},
        {"spaces only", " \t\n\r"},
    };
    for (const char* variant : {"service", "left", "no unknown token"}) {
        Members m = bert_members();
        std::string model = wordpiece_model();
        if (std::string(variant) == "no unknown token") model.replace(model.find("\"[UNK]\": 1, "), 12, "");
        set_member(m, "model", model);
        auto loaded = load(m);
        ASSERT_TRUE(loaded.ok());
        TextTokenizer t = std::move(loaded.value());
        for (auto& [key, value] : m) {
            if (key == "added_tokens") value.insert(value.size() - 1, ", " + added_token(0, "\\u2603\\u2603", false, true));
        }
        auto uncut_loaded = load(m);
        ASSERT_TRUE(uncut_loaded.ok());
        TextTokenizer uncut = std::move(uncut_loaded.value());
        TruncationSettings s;
        s.max_length = 512;
        if (std::string(variant) == "left") s.direction = TruncationDirection::LEFT;
        for (TextTokenizer* each : {&t, &uncut}) {
            clear_padding(*each);
            ASSERT_TRUE(set_truncation(*each, s).ok());
        }
        const auto check = [&](const std::string& text) {
            expect_same(t, text, true);
            auto cut = encode_text(t, text, true);
            auto whole = encode_text(uncut, text, true);
            ASSERT_EQ(cut.ok(), whole.ok());
            if (!cut.ok()) return;
            EXPECT_EQ(cut.value().ids, whole.value().ids);
            ASSERT_EQ(cut.value().overflow.size(), whole.value().overflow.size());
            for (std::size_t k = 0; k < cut.value().overflow.size(); ++k) {
                EXPECT_EQ(cut.value().overflow[k].ids, whole.value().overflow[k].ids) << "overflow " << k;
            }
        };
        for (const LongCase& c : cases) {
            SCOPED_TRACE(std::string(variant) + ": " + c.name);
            std::string text;
            while (text.size() < 200'000) text += c.unit;
            check(text);
            // A random break-up of the same material.
            std::string mixed;
            while (mixed.size() < 150'000) mixed += random_text(rng, 50);
            check(mixed);
        }
    }
}

}  // namespace
