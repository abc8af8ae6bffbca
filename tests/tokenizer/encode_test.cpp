// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// encode_text over the small fixture: added tokens, pieces, truncation, post-processing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/tokenizer/fixture.h"
#include "tokenizer/tokenizer_state.h"

namespace {

using Ids = std::vector<std::uint32_t>;

// Loads the given fixture document and puts the service's settings on top, which the tests below
// see as truncation to 512 with stride 0. The members come in by value, so the caller's copy is
// left as it was. A document that fails to load gives a tokenizer built on nullptr instead of a
// test failure at this point.
TextTokenizer service_tokenizer(Members m = bert_members()) {
    auto t = load(m);
    if (!t.ok()) return TextTokenizer(nullptr);
    TextTokenizer tokenizer = std::move(t.value());
    apply_service_settings(tokenizer);
    return tokenizer;
}

// One text and the ids wanted for it with special tokens added, so under the BERT post-processor
// even an empty text wants 2 and 3.
struct IdsCase {
    const char* name;
    std::string text;
    Ids want;
};

// Ids: [CLS] 2, [SEP] 3, hello 5, world 6, "," 10, "!" 11, "[" 19, "]" 20, sep 21, [UNK] 1.
const IdsCase BERT_CASES[] = {
    {"empty", "", {2, 3}},
    {"only spaces", "   \t\n", {2, 3}},
    {"only controls", "\x01\x02\u200B", {2, 3}},
    {"words and punctuation", "Hello, World!", {2, 5, 10, 6, 11, 3}},
    {"special token in text", "hello [SEP] world", {2, 5, 3, 6, 3}},
    {"special token matching is case-sensitive", "hello [sep]", {2, 5, 19, 21, 20, 3}},
    {"special token glued to words", "hello[SEP]world", {2, 5, 3, 6, 3}},
    {"unknown word", "hello zzz", {2, 5, 1, 3}},
    {"subwords", "unaffable", {2, 7, 8, 9, 3}},
    {"accents", "NA\u00CFVE Caf\u00E9", {2, 23, 24, 3}},
};

// Added tokens are matched on the text as written, before lowercasing: "[SEP]" becomes the single
// id 3, while "[sep]" goes on to the pre-tokenizer and comes out as 19, 21, 20. "unaffable" is one
// word split into the subwords 7, 8 and 9.
TEST(EncodeText, BertFixture) {
    const TextTokenizer t = service_tokenizer();
    for (const auto& c : BERT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(t, c.text), c.want);
    }
}

// The ids 2 and 3 around a text come from the post-processor. With that member dropped, asking for
// special tokens adds nothing, and an empty or blank text gives no ids.
TEST(EncodeText, NoPostProcessorAddsNothing) {
    Members m = bert_members();
    const TextTokenizer t = service_tokenizer(drop_member(m, "post_processor"));
    EXPECT_EQ(ids_of(t, ""), Ids{});
    EXPECT_EQ(ids_of(t, "   "), Ids{});
    EXPECT_EQ(ids_of(t, "hello"), Ids{5});
}

TEST(EncodeText, AllMembersOfOneEncoding) {
    const TextTokenizer t = service_tokenizer();
    auto r = encode_text(t, "hello [SEP] world!", true);
    ASSERT_TRUE(r.ok());
    const TokenEncoding& e = r.value();
    // Id 3 appears twice, once matched in the text and once added by the post-processor. The word
    // indices, offsets and mask below tell the two apart.
    EXPECT_EQ(e.ids, (Ids{2, 5, 3, 6, 11, 3}));
    EXPECT_EQ(e.type_ids, (Ids{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.tokens, (std::vector<std::string_view>{"[CLS]", "hello", "[SEP]", "world", "!", "[SEP]"}));
    // Tokens added by the post-processor have no word index. The [SEP] found in the text counts as
    // a word of its own, so "world" is word 2 and "!" is word 3.
    const std::vector<std::optional<std::uint32_t>> words = {std::nullopt, 0u, 1u, 2u, 3u, std::nullopt};
    EXPECT_EQ(e.word_indices, words);
    // Offsets are byte ranges in the input, end exclusive: "world" takes 12 to 17 and "!" follows
    // directly at 17. Added tokens stand for no input and get 0, 0.
    const std::vector<std::pair<std::size_t, std::size_t>> want_offsets = {{0, 0}, {0, 5}, {6, 11}, {12, 17}, {17, 18}, {0, 0}};
    ASSERT_EQ(e.offsets.size(), want_offsets.size());
    for (std::size_t i = 0; i < want_offsets.size(); ++i) {
        EXPECT_EQ(e.offsets[i].start, want_offsets[i].first) << i;
        EXPECT_EQ(e.offsets[i].end, want_offsets[i].second) << i;
    }
    // The mask marks what the post-processor added, not what the id means, so the [SEP] typed in
    // the text at index 2 stays 0.
    EXPECT_EQ(e.special_tokens_mask, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(e.attention_mask, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(e.overflow.empty());
}

TEST(EncodeText, OffsetsThroughNormalisation) {
    const TextTokenizer t = service_tokenizer();
    // "\u00C9" is 2 bytes; the CJK character 3 bytes; the word after it starts at 6.
    auto r = encode_text(t, "\u00C9\u4E2Dok", false);
    ASSERT_TRUE(r.ok());
    const TokenEncoding& e = r.value();
    // The three tokens show that the ideograph is split from its neighbours although the text has
    // no spaces.
    ASSERT_EQ(e.ids.size(), 3u);  // "e" -> [UNK], the ideograph -> [UNK], "ok"
    // Offsets point into the original bytes, not the normalised text: the accented capital shrinks
    // to a one-byte "e" but still covers bytes 0 to 2, the ideograph covers 2 to 5, and "ok"
    // covers 5 to 7.
    EXPECT_EQ(e.offsets[0].start, 0u);
    EXPECT_EQ(e.offsets[0].end, 2u);
    EXPECT_EQ(e.offsets[1].start, 2u);
    EXPECT_EQ(e.offsets[1].end, 5u);
    EXPECT_EQ(e.offsets[2].start, 5u);
    EXPECT_EQ(e.offsets[2].end, 7u);
}

// Builds a text of one-letter words that make one token each, so the count is also the number of
// content tokens. Even positions hold "a" (id 12) and odd ones "b" (id 13), which lets a test tell
// from an id's parity where a window starts.
std::string words(std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += i % 2 ? "b " : "a ";
    return s;
}

// Two of the 512 places go to [CLS] and [SEP], leaving 510 content tokens per window.
TEST(EncodeText, TruncationAt512) {
    const TextTokenizer t = service_tokenizer();
    struct Case {
        std::size_t content;
        std::size_t overflow_windows;
        std::size_t last_overflow_length;
    };
    // With 510 content tokens per window, 510 fit exactly. 511 leave 1 over, and with the two
    // special tokens the overflow has 3 ids. 600 leave 90, so 92 ids. 1021 is 2 * 510 + 1, which
    // gives two overflow windows, the last with 3 ids.
    for (const Case c : {Case{510, 0, 0}, Case{511, 1, 3}, Case{600, 1, 92}, Case{1021, 2, 3}}) {
        SCOPED_TRACE(c.content);
        auto r = encode_text(t, words(c.content), true);
        ASSERT_TRUE(r.ok());
        const TokenEncoding& e = r.value();
        EXPECT_EQ(e.ids.size(), 512u);
        EXPECT_EQ(e.ids.front(), 2u);
        EXPECT_EQ(e.ids.back(), 3u);
        ASSERT_EQ(e.overflow.size(), c.overflow_windows);
        if (c.overflow_windows == 0) continue;
        // The shorter last window is wrapped in its own [CLS] and [SEP] too, so the post-processor
        // runs on the overflow as well as on the main encoding.
        const TokenEncoding& last = e.overflow.back();
        EXPECT_EQ(last.ids.size(), c.last_overflow_length);
        EXPECT_EQ(last.ids.front(), 2u);
        EXPECT_EQ(last.ids.back(), 3u);
        EXPECT_EQ(last.special_tokens_mask.front(), 1);
        // Token 511 (index 510 of the content) opens the first overflow window.
        EXPECT_EQ(e.overflow[0].ids[1], 510 % 2 ? 13u : 12u);
        // Word indices go on counting through the whole text and do not restart in an overflow
        // window.
        EXPECT_EQ(e.overflow[0].word_indices[1], 510u);
    }
}

// Consecutive windows share stride tokens, so each start moves by max_length - stride. The windows
// end with the one that reaches the end of the text, or its beginning when cutting from the left.
TEST(EncodeText, TruncationWindowsStrideAndDirection) {
    Members m = bert_members();
    // Without a post-processor no places are reserved, so all four places of a window hold content
    // and a stride of 2 stays below the effective length.
    drop_member(m, "post_processor");
    auto loaded = load(m);
    ASSERT_TRUE(loaded.ok());
    TextTokenizer t = std::move(loaded.value());
    // Ten tokens: x y x y ... ids 16, 17.
    std::string text;
    for (int i = 0; i < 10; ++i) text += i % 2 ? "y " : "x ";
    // Captures t by reference and replaces its truncation settings on each call, so the calls do
    // not depend on their order.
    auto windows_of = [&](TruncationDirection dir, std::uint64_t stride) {
        TruncationSettings s;
        s.max_length = 4;
        s.stride = stride;
        s.direction = dir;
        EXPECT_TRUE(set_truncation(t, s).ok());
        auto r = encode_text(t, text, true);
        EXPECT_TRUE(r.ok());
        std::vector<std::vector<std::uint32_t>> out;  // word indices per window
        auto indices = [](const TokenEncoding& e) {
            std::vector<std::uint32_t> w;
            // Dereferencing is valid because no post-processor runs here: tokens without a word
            // index come from that stage.
            for (const auto& i : e.word_indices) w.push_back(*i);
            return w;
        };
        // The main encoding goes first and the overflow windows follow in their stored order,
        // which is the order the expectations below rely on.
        out.push_back(indices(r.value()));
        for (const auto& o : r.value().overflow) out.push_back(indices(o));
        return out;
    };
    using W = std::vector<std::vector<std::uint32_t>>;
    EXPECT_EQ(windows_of(TruncationDirection::RIGHT, 0), (W{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
    // The step is 4 - 1 = 3, so windows start at 0, 3 and 6. The one at 6 already reaches token 9,
    // so no further window with the lone token 9 follows.
    EXPECT_EQ(windows_of(TruncationDirection::RIGHT, 1), (W{{0, 1, 2, 3}, {3, 4, 5, 6}, {6, 7, 8, 9}}));
    EXPECT_EQ(windows_of(TruncationDirection::RIGHT, 2), (W{{0, 1, 2, 3}, {2, 3, 4, 5}, {4, 5, 6, 7}, {6, 7, 8, 9}}));
    // From the left, the main encoding keeps the last four tokens and the overflow walks back
    // towards the beginning. The short window therefore holds the first tokens, 0 and 1, though
    // still in text order.
    EXPECT_EQ(windows_of(TruncationDirection::LEFT, 0), (W{{6, 7, 8, 9}, {2, 3, 4, 5}, {0, 1}}));
    EXPECT_EQ(windows_of(TruncationDirection::LEFT, 2), (W{{6, 7, 8, 9}, {4, 5, 6, 7}, {2, 3, 4, 5}, {0, 1, 2, 3}}));
}

TEST(EncodeText, TruncationEdgeSettings) {
    TextTokenizer t = service_tokenizer();
    TruncationSettings s;
    // A limit of 0 (max_length equal to the reserve): everything moves to one overflow.
    s.max_length = 2;
    s.stride = 0;
    // set_truncation refuses this (stride 0 >= effective 0), so use the file's record instead.
    EXPECT_FALSE(set_truncation(t, s).ok());
    Members zero_limit = bert_members();
    // Loading takes the truncation record without the stride check that set_truncation makes, so a
    // content limit of 2 - 2 = 0 can reach the encoder.
    auto loaded = load(set_member(zero_limit, "truncation", R"({"max_length": 2, "stride": 0, "strategy": "LongestFirst"})"));
    ASSERT_TRUE(loaded.ok());
    auto r = encode_text(loaded.value(), "hello world", true);
    ASSERT_TRUE(r.ok());
    // With no room for content, the main encoding keeps just the two special tokens. The whole
    // content moves undivided into one overflow, whose four ids exceed max_length, since a zero
    // limit gives no window size to cut by.
    EXPECT_EQ(r.value().ids, (Ids{2, 3}));
    ASSERT_EQ(r.value().overflow.size(), 1u);
    EXPECT_EQ(r.value().overflow[0].ids, (Ids{2, 5, 6, 3}));

    // OnlySecond fails only when something must be cut.
    s.max_length = 4;
    s.strategy = TruncationStrategy::ONLY_SECOND;
    // This is accepted: the stride is still 0 from above and the effective length is 4 - 2 = 2.
    // One word fits that, three words do not, and a single text has no second sequence to cut.
    ASSERT_TRUE(set_truncation(t, s).ok());
    EXPECT_EQ(ids_of(t, "hello"), (Ids{2, 5, 3}));
    auto cut = encode_text(t, "hello world hello", true);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, "Truncation error: Second sequence not provided");

    // A stride from the file that the windows cannot step over fails instead of looping.
    Members stuck_members = bert_members();
    auto stuck = load(set_member(stuck_members, "truncation", R"({"max_length": 4, "stride": 2, "strategy": "LongestFirst"})"));
    ASSERT_TRUE(stuck.ok());
    // Two special tokens leave a content limit of 2, and a stride of 2 makes the step 0, so the
    // windows could never advance.
    EXPECT_FALSE(encode_text(stuck.value(), "hello world hello world", true).ok());
    // Without special tokens nothing is reserved: the limit is 4, the four words fit, and no
    // windows are needed.
    EXPECT_TRUE(encode_text(stuck.value(), "hello world hello world", false).ok());
}

TEST(EncodeText, LongTextsEncodeLikeTheirParts) {
    // Long pieces are normalised in chunks cut after whitespace; ids, word indices and offsets
    // must be those of the unit repeated.
    Members m = bert_members();
    drop_member(m, "post_processor");
    // Loaded without the service settings, because their limit of 512 would move most of the ids
    // into overflow windows and the main encoding could not be compared as a whole.
    auto loaded = load(m);
    ASSERT_TRUE(loaded.ok());
    const TextTokenizer& t = loaded.value();
    // The unit mixes characters of one, two and three bytes, a combining mark, and a word of
    // several subwords, so token, word and byte positions all advance differently. It ends in
    // whitespace, so the last word of one copy does not join the first of the next.
    const std::string unit = "Hello,world! na\u00EFve\u0301 \u4E2D\tunaffable\n";
    auto one = encode_text(t, unit, false);
    ASSERT_TRUE(one.ok());
    const std::size_t per_unit = one.value().ids.size();
    std::string text;
    while (text.size() < 300000) text += unit;
    // The text is built from whole units, so the division is exact.
    const std::size_t units = text.size() / unit.size();
    auto all = encode_text(t, text, false);
    ASSERT_TRUE(all.ok());
    const TokenEncoding& e = all.value();
    ASSERT_EQ(e.ids.size(), units * per_unit);
    // Word indices start at 0, so the last one plus 1 is the number of words in a unit.
    const std::size_t words_per_unit = *one.value().word_indices.back() + 1;
    // Token i is token k of copy u. Its id must equal that of the single unit, its word index must
    // be shifted by u whole units of words, and its offsets by u whole units of bytes. An error at
    // a chunk cut shows up as the first i that differs.
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
        const std::size_t k = i % per_unit;
        const std::size_t u = i / per_unit;
        ASSERT_EQ(e.ids[i], one.value().ids[k]) << i;
        ASSERT_EQ(*e.word_indices[i], u * words_per_unit + *one.value().word_indices[k]) << i;
        ASSERT_EQ(e.offsets[i].start, u * unit.size() + one.value().offsets[k].start) << i;
        ASSERT_EQ(e.offsets[i].end, u * unit.size() + one.value().offsets[k].end) << i;
    }
}

// A limit that does not fit in 32 bits is taken from the file. It is far above the four ids made
// here, so nothing is cut and the stride has no effect.
TEST(EncodeText, LargeTruncationLimitFromFile) {
    Members m = bert_members();
    auto t = load(set_member(m, "truncation", R"({"max_length": 4000000000000, "stride": 7, "strategy": "LongestFirst"})"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(ids_of(t.value(), "hello world"), (Ids{2, 5, 6, 3}));
}

// The stride must be strictly below max_length minus the special tokens the post-processor adds.
// Here 512 - 2 = 510, so a stride of 510 is just refused, and a refused call leaves the settings
// untouched.
TEST(EncodeText, SetTruncationChecksStride) {
    TextTokenizer t = service_tokenizer();
    TruncationSettings s;
    s.max_length = 512;
    s.stride = 510;
    auto r = set_truncation(t, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "tokenizer stride set to 510, which is greater than or equal to its effective max length of 510 "
              "(= 512 original max length - 2 added special tokens), ");
    // The previous settings stay: 512 with stride 0.
    EXPECT_EQ(t.state().truncation->stride, 0u);
    // The effective length is 1 - 2 = -1 and must be handled as a signed value: wrapped to
    // unsigned it would be huge, and a stride of 0 would pass the check.
    s.max_length = 1;
    s.stride = 0;
    auto negative = set_truncation(t, s);
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().message,
              "tokenizer stride set to 0, which is greater than or equal to its effective max length of -1 "
              "(= 1 original max length - 2 added special tokens), ");
    // Passing nullopt removes truncation altogether, so there is no stride left to check.
    EXPECT_TRUE(set_truncation(t, std::nullopt).ok());
    EXPECT_FALSE(t.state().truncation.has_value());
}

TEST(EncodeText, AddedTokenFlags) {
    // <t> (lstrip), ab (single_word), <r> (rstrip), [FOO] (normalized) are added tokens.
    Members m = bert_members();
    // The flags after the content are special, normalized, single_word, lstrip and rstrip, in that
    // order. The id 0 given for four of the tokens is not the id they end up with: content found
    // in the vocabulary keeps its id there, and new content is numbered after the vocabulary in
    // document order.
    set_member(m, "added_tokens",
               std::string("[") + added_token(2, "[CLS]", true) + ", " + added_token(3, "[SEP]", true) + ", " +
                   added_token(0, "<t>", false, false, false, true, false) + ", " +
                   added_token(0, "ab", false, false, true) + ", " +
                   added_token(0, "<r>", false, false, false, false, true) + ", " +
                   added_token(0, "[FOO]", false, true) + "]");
    const TextTokenizer t = service_tokenizer(m);
    // "<t>" is in the vocabulary (18); "ab" too (15); <r> 26 and [FOO] 27 are new.
    EXPECT_EQ(t.token_to_id("<r>"), 26u);
    EXPECT_EQ(t.token_to_id("[FOO]"), 27u);
    {
        // lstrip draws the whitespace before the token into its match, so the range starts at the
        // space at byte 1 and not at the "<" at byte 2.
        auto r = encode_text(t, "a <t>", false);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().ids, (Ids{12, 18}));
        EXPECT_EQ(r.value().offsets[1].start, 1u);
        EXPECT_EQ(r.value().offsets[1].end, 5u);
    }
    {
        // rstrip takes in both spaces after the token, so its end is 3 + 2 = 5 and "b" starts
        // right behind it.
        auto r = encode_text(t, "<r>  b", false);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().ids, (Ids{26, 13}));
        EXPECT_EQ(r.value().offsets[0].end, 5u);
    }
    // single_word: the added token only where no word character touches it.
    EXPECT_EQ(ids_of(t, "x ab y", false), (Ids{16, 15, 17}));
    auto glued = encode_text(t, "xab y", false);
    ASSERT_TRUE(glued.ok());
    EXPECT_EQ(glued.value().ids, (Ids{1, 17}));  // "xab" is one word: [UNK]
    // An underscore counts as a word character for single_word, so "ab" is not matched as an added
    // token. The pre-tokenizer still splits the underscore off as punctuation, and the model finds
    // "ab" in the vocabulary under the same id 15.
    auto underscore = encode_text(t, "ab_c", false);
    ASSERT_TRUE(underscore.ok());
    EXPECT_EQ(underscore.value().word_indices.size(), 3u);  // ab, _, c from the model: no added token
    EXPECT_EQ(underscore.value().ids[0], 15u);
    EXPECT_EQ(underscore.value().word_indices[0], 0u);
    // Parentheses are not word characters, so the added token matches between them.
    EXPECT_EQ(ids_of(t, "(ab)", false), (Ids{1, 15, 1}));  // "(" and ")" are not in the vocabulary
    // normalized: matched after lowercasing, in either spelling.
    EXPECT_EQ(ids_of(t, "[FOO] [foo]", false), (Ids{27, 27}));
}

TEST(EncodeText, TemplateProcessing) {
    const std::string bert_template =
        R"({"type": "TemplateProcessing",)"
        R"( "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],)"
        R"( "pair": [], "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}})";
    Members m = bert_members();
    // This one has to be built before set_member below, which changes m in place.
    const TextTokenizer bert = service_tokenizer(m);
    const TextTokenizer templ = service_tokenizer(set_member(m, "post_processor", bert_template));
    // The template spells out what BertProcessing does, so both must agree on an empty text, on a
    // special token inside the text, and on 600 words, which need an overflow window.
    for (const std::string& text : std::vector<std::string>{"", "hello [SEP] world", words(600)}) {
        auto a = encode_text(bert, text, true);
        auto b = encode_text(templ, text, true);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a.value().ids, b.value().ids);
        EXPECT_EQ(a.value().special_tokens_mask, b.value().special_tokens_mask);
        EXPECT_EQ(a.value().word_indices, b.value().word_indices);
        ASSERT_EQ(a.value().overflow.size(), b.value().overflow.size());
        for (std::size_t i = 0; i < a.value().overflow.size(); ++i) {
            EXPECT_EQ(a.value().overflow[i].ids, b.value().overflow[i].ids);
        }
    }
    // Groups with several ids, type ids from the items.
    const TextTokenizer multi = service_tokenizer(set_member(
        m, "post_processor",
        R"({"single": [{"SpecialToken": {"id": "two", "type_id": 1}}, {"Sequence": {"id": "A", "type_id": 2}}],)"
        R"( "pair": [], "special_tokens": {"two": {"id": "x", "ids": [4, 0], "tokens": ["[MASK]", "[PAD]"]}}})"));
    // The layout names the group by its key "two" in special_tokens; the group's own id "x" plays
    // no part. Its type is also not stated, so the processor is recognised by its members.
    auto r = encode_text(multi, "hello", true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().ids, (Ids{4, 0, 5}));
    // Both ids of the group take the type id of the item that names it, and the content takes that
    // of its Sequence item.
    EXPECT_EQ(r.value().type_ids, (Ids{1, 1, 2}));
    EXPECT_EQ(r.value().tokens[1], "[PAD]");
    // The same around every truncation window.
    auto long_text = encode_text(multi, words(600), true);
    ASSERT_TRUE(long_text.ok());
    ASSERT_EQ(long_text.value().overflow.size(), 1u);
    // The group's two ids reserve two places, so 600 words split into 510 and 90. This layout ends
    // with the content, so the special tokens stand at the front of both windows.
    for (const TokenEncoding* e : {&long_text.value(), &long_text.value().overflow[0]}) {
        ASSERT_GE(e->ids.size(), 3u);
        EXPECT_EQ(e->ids[0], 4u);
        EXPECT_EQ(e->ids[1], 0u);
        EXPECT_EQ(e->special_tokens_mask[1], 1u);
        EXPECT_EQ(e->special_tokens_mask[2], 0u);
        // Skips the group's two ids, which have type 1; everything behind them is content.
        EXPECT_TRUE(std::all_of(e->type_ids.begin() + 2, e->type_ids.end(), [](std::uint32_t v) { return v == 2; }));
    }
    EXPECT_EQ(long_text.value().ids.size(), 512u);
    // Without special tokens the template adds nothing and type ids stay 0.
    auto plain = encode_text(multi, "hello", false);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().ids, (Ids{5}));
    EXPECT_EQ(plain.value().type_ids, (Ids{0}));
}

TEST(EncodeText, BrokenTemplatesFailToEncode) {
    Members m = bert_members();
    // The first layout names a group that special_tokens does not define, and the second asks for
    // sequence B when a single text supplies only A. Both documents load, and the error appears
    // when special tokens are added.
    for (const std::string single :
         {R"([{"SpecialToken": {"id": "absent", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}])",
          R"([{"Sequence": {"id": "B", "type_id": 0}}])"}) {
        SCOPED_TRACE(single);
        auto t = load(set_member(m, "post_processor",
                                 std::string(R"({"single": )") + single + R"(, "pair": [], "special_tokens": {}})"));
        ASSERT_TRUE(t.ok());
        auto r = encode_text(t.value(), "hello", true);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 tests for a prefix, so the rest of the message, which depends on
        // the layout, is left open.
        EXPECT_EQ(r.error().message.rfind("Template error: ", 0), 0u);
    }
}

TEST(EncodeText, SequenceStages) {
    Members m = bert_members();
    set_member(m, "normalizer",
               R"({"type": "Sequence", "normalizers": [{"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "lowercase": true}]})");
    set_member(m, "pre_tokenizer", R"({"type": "Sequence", "pretokenizers": [{"type": "BertPreTokenizer"}]})");
    // The inner processor has no type and is recognised by its sep and cls members. Wrapping each
    // stage in a Sequence of one must give the same ids as the bare stage.
    set_member(m, "post_processor",
               R"({"type": "Sequence", "processors": [{"sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}]})");
    const TextTokenizer t = service_tokenizer(m);
    EXPECT_EQ(ids_of(t, "Hello, World!"), (Ids{2, 5, 10, 6, 11, 3}));
    TextTokenizer bare = service_tokenizer(drop_member(drop_member(m, "normalizer"), "pre_tokenizer"));
    // Without a normaliser and pre-tokeniser the whole text is one word.
    EXPECT_EQ(ids_of(bare, "hello"), (Ids{2, 5, 3}));
    // No stage lowercases the text or splits it at the space, so the model looks up "Hello world"
    // as one word and gives one [UNK]. The post-processor is still in place and adds 2 and 3.
    EXPECT_EQ(ids_of(bare, "Hello world"), (Ids{2, 1, 3}));
}

TEST(EncodeText, MissingUnknownToken) {
    Members m = bert_members();
    std::string model = wordpiece_model();
    // Takes out just the [UNK] entry. The ids are written out in the vocabulary, so the other
    // tokens keep theirs and "hello" is still 5.
    model.replace(model.find(R"("[UNK]": 1, )"), std::string(R"("[UNK]": 1, )").size(), "");
    const TextTokenizer t = service_tokenizer(set_member(m, "model", model));
    EXPECT_EQ(ids_of(t, "hello"), (Ids{2, 5, 3}));
    // The missing token matters only once a word has to fall back on it, so loading succeeds and
    // the error comes with "zzz".
    auto r = encode_text(t, "hello zzz", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "WordPiece error: Missing [UNK] token from the vocabulary");
}

TEST(EncodeText, InvalidUtf8IsAnError) {
    const TextTokenizer t = service_tokenizer();
    EXPECT_FALSE(encode_text(t, "abc\xff", true).ok());
    // These bytes have the shape of a three-byte sequence but would decode to U+D800, which UTF-8
    // does not allow.
    EXPECT_FALSE(encode_text(t, "\xed\xa0\x80", true).ok());  // a surrogate
}

TEST(EncodeText, Padding) {
    Members m = bert_members();
    set_member(m, "padding",
               R"({"strategy": {"Fixed": 5}, "direction": "Left", "pad_id": 0, "pad_type_id": 1, "pad_token": "[PAD]"})");
    auto loaded = load(m);
    ASSERT_TRUE(loaded.ok());
    TextTokenizer t = std::move(loaded.value());
    auto r = encode_text(t, "hello", true);
    ASSERT_TRUE(r.ok());
    // Padding comes after the special tokens: the three ids 2, 5, 3 are filled up to five from the
    // left, and the attention mask is 0 on the two added places.
    EXPECT_EQ(r.value().ids, (Ids{0, 0, 2, 5, 3}));
    EXPECT_EQ(r.value().attention_mask, (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
    clear_padding(t);
    EXPECT_EQ(ids_of(t, "hello"), (Ids{2, 5, 3}));
}

// A file may ask for padding to any length; encoding refuses a length that would exhaust memory,
// on both paths and with the same error, and a tokenizer with its padding cleared encodes again.
TEST(EncodeText, PaddingBeyondTheLimitsIsRefused) {
    // At 300 bytes a token, 1000 tokens need 300,000 bytes, but 60000 need 18,000,000. That is
    // over the limit of 16,777,216 bytes although the token count alone is under 65536.
    const std::string long_token(300, 'p');
    struct Case {
        const char* name;
        std::string strategy;
        std::string multiple;
        std::string token;
        std::size_t want_length;  // 0: refused with want_error
        const char* want_error;
    };
    // "hello world" makes four ids with its special tokens. BatchLongest over one text asks for no
    // more than those four, so the length comes from rounding up to the multiple: 65536 is just
    // allowed, and 2^64 - 1 must be reached without the rounding wrapping to a small number.
    const Case cases[] = {
        {"fixed at the limit", R"({"Fixed": 65536})", "null", "[PAD]", 65536, ""},
        {"fixed one over", R"({"Fixed": 65537})", "null", "[PAD]", 0,
         "Encoding error: padding to 65537 tokens is over the limit of 65536"},
        {"fixed near 2^64", R"({"Fixed": 11111111111111111117})", "null", "[PAD]", 0,
         "Encoding error: padding to 11111111111111111117 tokens is over the limit of 65536"},
        {"multiple of 2^64 - 1", R"("BatchLongest")", "18446744073709551615", "[PAD]", 0,
         "Encoding error: padding to 18446744073709551615 tokens is over the limit of 65536"},
        {"multiple at the limit", R"("BatchLongest")", "65536", "[PAD]", 65536, ""},
        {"long token, short padding", R"({"Fixed": 1000})", "null", long_token, 1000, ""},
        {"long token, long padding", R"({"Fixed": 60000})", "null", long_token, 0,
         "Encoding error: padding to 60000 tokens of 300 bytes is over the limit of 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Members m = bert_members();
        set_member(m, "padding",
                   R"({"strategy": )" + c.strategy + R"(, "direction": "Right", "pad_to_multiple_of": )" + c.multiple +
                       R"(, "pad_id": 0, "pad_type_id": 0, "pad_token": ")" + c.token + R"("})");
        auto loaded = load(m);
        ASSERT_TRUE(loaded.ok());
        TextTokenizer t = std::move(loaded.value());
        auto r = encode_text(t, "hello world", true);
        auto ids = encode_ids(t, "hello world", true);
        if (c.want_length == 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.want_error);
            ASSERT_FALSE(ids.ok());
            EXPECT_EQ(ids.error().message, c.want_error);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value().ids.size(), c.want_length);
            // Padding goes on the right, so the last token is the pad token.
            EXPECT_EQ(r.value().tokens.back(), c.token);
            ASSERT_TRUE(ids.ok());
            EXPECT_EQ(ids.value(), r.value().ids);
        }
        // The same tokenizer is used again after a padded or a refused encoding, which shows that
        // neither leaves anything behind.
        clear_padding(t);
        EXPECT_EQ(ids_of(t, "hello world"), (Ids{2, 5, 6, 3}));
    }
}

}  // namespace
