// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The BERT normaliser, pre-tokeniser and WordPiece model on their own.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tokenizer/bert_stages.h"
#include "tokenizer/unicode_tables.h"

namespace {

BertNormalizerSettings settings(bool lowercase, std::optional<bool> strip_accents = std::nullopt) {
    BertNormalizerSettings s;
    s.lowercase = lowercase;
    s.strip_accents = strip_accents;
    return s;
}

std::vector<std::string> words_of(const std::string& text, const BertNormalizerSettings& s) {
    NormalizedText norm;
    bert_normalize(s, text, nullptr, 0, norm);
    std::vector<std::string> words;
    bert_split(norm.text, [&](std::size_t a, std::size_t b) { words.emplace_back(norm.text.substr(a, b - a)); });
    return words;
}

struct WordsCase {
    const char* name;
    std::string text;
    std::vector<std::string> want;
};

// Clean, CJK, strip accents (unset: follows lowercase) and lowercase all on.
const WordsCase LOWERCASE_CASES[] = {
    {"punctuation split", "Hello, World!", {"hello", ",", "world", "!"}},
    {"accents stripped", "na\u00EFve caf\u00E9", {"naive", "cafe"}},
    {"dotted capital I, accents stripped", "\u0130stanbul", {"istanbul"}},
    {"tab and line feed are spaces", "a\tb\nc", {"a", "b", "c"}},
    {"no-break space separates", "a\u00A0b", {"a", "b"}},
    {"zero width space (Cf) removed", "a\u200Bb", {"ab"}},
    {"vertical tab (Cc) removed, not a space", "a\u000Bb", {"ab"}},
    {"next line U+0085 (Cc) removed", "a\u0085b", {"ab"}},
    {"soft hyphen (Cf) removed", "a\u00ADb", {"ab"}},
    {"U+FFFD removed", "a\uFFFDb", {"ab"}},
    {"U+0000 removed", std::string("a\0b", 3), {"ab"}},
    {"private use removed", "a\uE000b\U000F0000c", {"abc"}},
    {"format U+E0001 removed", "a\U000E0001b", {"ab"}},
    {"U+061C (Cf in 8.0.0) removed", "a\u061Cb", {"ab"}},
    {"U+180E (Cf in 8.0.0, not White_Space) removed", "a\u180Eb", {"ab"}},
    {"ideographic space separates", "a\u3000b", {"a", "b"}},
    {"line separator separates", "a\u2028b", {"a", "b"}},
    {"CJK ideographs split", "\u4E2D\u6587ok", {"\u4E2D", "\u6587", "ok"}},
    {"CJK extension A split", "a\u3400b", {"a", "\u3400", "b"}},
    {"CJK extension B split", "a\U00020000b", {"a", "\U00020000", "b"}},
    {"CJK extension E split", "a\U0002B920b", {"a", "\U0002B920", "b"}},
    {"U+2B820 (between ranges) not split", "a\U0002B820b", {"a\U0002B820b"}},
    {"kana and hangul not split", "\u3042\uAC00", {"\u3042\u1100\u1161"}},
    {"compatibility ideograph decomposes", "a\uF900b", {"a", "\u8C48", "b"}},
    {"ASCII symbols are punctuation", "$5+3=8", {"$", "5", "+", "3", "=", "8"}},
    {"apostrophe", "don't", {"don", "'", "t"}},
    {"each dot a word", "...", {".", ".", "."}},
    {"only spaces", "   ", {}},
    {"only controls", "\x01\x02\x7F", {}},
    {"only U+FFFD", "\uFFFD\uFFFD", {}},
    {"P* of 8.0.0: U+2E42 (Ps added in 8.0.0)", "a\u2E42b", {"a", "\u2E42", "b"}},
    {"not P* in 8.0.0: U+2E43 (Pd since 9.0.0)", "a\u2E43b", {"a\u2E43b"}},
    {"not P* in 8.0.0: U+1E95E (Po since 9.0.0)", "a\U0001E95Eb", {"a\U0001E95Eb"}},
    {"not Mn in 8.0.0: U+1DF6 (Mn since 10.0.0) kept", "a\u1DF6", {"a\u1DF6"}},
    {"Mn of 8.0.0 removed: U+0300", "a\u0300", {"a"}},
    {"symbols outside ASCII are not punctuation", "a\u00A9b\u20ACc", {"a\u00A9b\u20ACc"}},
    {"section sign is punctuation (Po)", "a\u00A7b", {"a", "\u00A7", "b"}},
    {"inverted question mark is punctuation", "\u00BFa", {"\u00BF", "a"}},
    {"capital sigma always small sigma", "\u039F\u03A3", {"\u03BF\u03C3"}},
    {"Hangul decomposed", "\uD55C", {"\u1112\u1161\u11AB"}},
    {"decomposed Hangul jamo are not marks", "\uAC01", {"\u1100\u1161\u11A8"}},
    {"Angstrom sign decomposes to A ring, ring removed", "\u212B", {"a"}},
    {"en quad U+2000 is whitespace", "a\u2000b", {"a", "b"}},
};

TEST(BertStages, WordsWithLowercase) {
    for (const auto& c : LOWERCASE_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(words_of(c.text, settings(true)), c.want);
    }
}

const WordsCase CASED_CASES[] = {
    {"accents kept without lowercase", "Na\u00EFve", {"Na\u00EFve"}},
    {"dotted capital I kept", "\u0130stanbul", {"\u0130stanbul"}},
    {"CJK split", "\u4E2D\u6587", {"\u4E2D", "\u6587"}},
    {"marks kept, order kept", "a\u0323\u0301", {"a\u0323\u0301"}},
};

TEST(BertStages, WordsCased) {
    for (const auto& c : CASED_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(words_of(c.text, settings(false)), c.want);
    }
}

TEST(BertStages, LowercaseWithoutStripping) {
    const auto s = settings(true, false);
    // One-to-many lowercase: U+0130 gives i and a combining dot above, kept as one word.
    EXPECT_EQ(words_of("\u0130stanbul", s), std::vector<std::string>{"i\u0307stanbul"});
    EXPECT_EQ(words_of("\u00C4", s), std::vector<std::string>{"\u00E4"});
    // Only the stripping step decomposes.
    EXPECT_EQ(words_of("\u212B", s), std::vector<std::string>{"\u00E5"});
}

TEST(BertStages, StripWithoutLowercaseKeepsCase) {
    EXPECT_EQ(words_of("\u00C4\u00E9", settings(false, true)), std::vector<std::string>{"Ae"});
}

TEST(BertStages, CanonicalOrderingBeforeMarkRemoval) {
    // U+1D165 (Mc, class 216) and U+0334 (Mn, class 1): sorted by class, the mark is then
    // removed. U+0F39 is Mn of class 216... use a spacing mark of class 216 with a spacing mark
    // of lower class: U+1D16D (Mc, 226) after U+1D165 (216) stays after; before it, it moves.
    const auto s = settings(false, true);
    EXPECT_EQ(words_of("a\U0001D16D\U0001D165", s), std::vector<std::string>{"a\U0001D165\U0001D16D"});
    EXPECT_EQ(words_of("a\U0001D165\U0001D16D", s), std::vector<std::string>{"a\U0001D165\U0001D16D"});
    // A starter between them (class 0) stops the reordering.
    EXPECT_EQ(words_of("a\U0001D16Db\U0001D165", s), std::vector<std::string>{"a\U0001D16Db\U0001D165"});
    // A long run (sorted by counting rather than insertion) keeps equal classes in order.
    std::string run;
    std::string sorted_first;
    std::string sorted_second;
    for (int i = 0; i < 40; ++i) {
        run += "\U0001D16D\U0001D165";
        sorted_first += "\U0001D165";
        sorted_second += "\U0001D16D";
    }
    EXPECT_EQ(words_of("a" + run, s), std::vector<std::string>{"a" + sorted_first + sorted_second});
    // Without stripping nothing is reordered.
    EXPECT_EQ(words_of("a\U0001D16D\U0001D165", settings(false, false)),
              std::vector<std::string>{"a\U0001D16D\U0001D165"});
}

// The normaliser remembers what each character becomes; what it remembers must give what the
// character gives when first seen: waiting marks released before a remembered starter, two
// characters that share a memo slot (U+00C9 and U+40C9, 8192 apart) each their own bytes, a
// character that waits never remembered as one that does not, and the memo of one setting never
// used under another, in a piece or from piece to piece through one NormalizedText.
TEST(BertStages, RememberedCharactersNormaliseAsWhenFirstSeen) {
    const std::string mark = "\U0001D16D";  // Mc, class 226: waits for the next starter
    const auto s = settings(true);
    EXPECT_EQ(words_of("\u00C9" + mark + "\u00C9" + mark + "\u00C9" + mark + "\u00C9", s),
              std::vector<std::string>{"e" + mark + "e" + mark + "e" + mark + "e"});
    EXPECT_EQ(words_of("x\u00C9\u40C9\u00C9\u40C9\u00C9", s),
              (std::vector<std::string>{"xe", "\u40C9", "e", "\u40C9", "e"}));
    EXPECT_EQ(words_of("\U0001D165" + mark + "\U0001D165" + mark + "a" + mark + "\U0001D165", settings(false, true)),
              std::vector<std::string>{"\U0001D165\U0001D165" + mark + mark + "a\U0001D165" + mark});
    EXPECT_EQ(words_of("\u0130\u0130 \u00C9\u00C9", s), (std::vector<std::string>{"ii", "ee"}));
    NormalizedText norm;
    const struct {
        BertNormalizerSettings settings;
        const char* want;
    } pieces[] = {
        {settings(true), "iie"},
        {settings(false, false), "\u0130\u0130\u00C9"},
        {settings(true, false), "i\u0307i\u0307\u00E9"},
        {settings(true), "iie"},
    };
    for (const auto& piece : pieces) {
        bert_normalize(piece.settings, "\u0130\u0130\u00C9", nullptr, 0, norm);
        EXPECT_EQ(std::string(norm.text), piece.want);
    }
}

TEST(BertStages, CleanOffKeepsControlsAndWhitespaceKinds) {
    BertNormalizerSettings s = settings(false, false);
    s.clean_text = false;
    s.handle_chinese_chars = false;
    NormalizedText norm;
    bert_normalize(s, "a\tb\u200B\u4E2D", nullptr, 0, norm);
    EXPECT_EQ(norm.text, "a\tb\u200B\u4E2D");
    // The pre-tokeniser still splits on any whitespace.
    EXPECT_EQ(words_of("a\u2003b", s), (std::vector<std::string>{"a", "b"}));
}

TEST(BertStages, AlignmentPointsAtSourceCharacters) {
    NormalizedText norm;
    // "\u00C9" (2 bytes at 0) -> "e"; "\u4E2D" (3 bytes at 2) -> " \u4E2D " all from offset 2;
    // "\u0130" (2 bytes at 5) -> "i" (U+0307 stripped).
    bert_normalize(settings(true), "\u00C9\u4E2D\u0130", nullptr, 100, norm);
    EXPECT_EQ(norm.text, "e \u4E2D i");
    const std::vector<std::uint32_t> want = {100, 102, 102, 102, 102, 102, 105};
    EXPECT_EQ(std::vector<std::uint32_t>(norm.origin.begin(), norm.origin.end()), want);
}

TEST(UnicodeTables, Counts) {
    std::size_t mn = 0;
    std::size_t removed_format = 0;
    for (std::size_t i = 0; i < unicode::CHAR_CLASS_RANGE_COUNT; ++i) {
        const auto& r = unicode::CHAR_CLASS_RANGES[i];
        const std::size_t n = r.last - r.first + 1;
        if (r.flags & unicode::NONSPACING_MARK) mn += n;
        if ((r.flags & unicode::CLEAN_REMOVED) && r.first >= 0xA0 && !(r.first >= 0xE000 && r.last <= 0xF8FF) &&
            r.first < 0xF0000 && r.first != 0xFFFD) {
            removed_format += n;
        }
    }
    EXPECT_EQ(mn, 1567u);
    EXPECT_EQ(removed_format, 150u);
    // Ranges are sorted and disjoint.
    for (std::size_t i = 1; i < unicode::CHAR_CLASS_RANGE_COUNT; ++i) {
        EXPECT_LT(unicode::CHAR_CLASS_RANGES[i - 1].last, unicode::CHAR_CLASS_RANGES[i].first);
    }
}

// WordPiece over a small vocabulary.
WordPieceModel small_model(std::uint64_t max_chars = 100) {
    WordPieceModel m;
    const char* entries[] = {"[UNK]", "un", "##aff", "##able", "ab", "a", "##b", "\u00E9", "##\u00E9", "Hello"};
    std::uint32_t id = 0;
    for (const char* e : entries) m.vocab.insert(e, id++);
    m.unk_token = "[UNK]";
    m.continuing_subword_prefix = "##";
    m.max_input_chars_per_word = max_chars;
    m.vocab.finish(m.continuing_subword_prefix);
    return m;
}

std::vector<std::string> pieces(const WordPieceModel& m, const std::string& word) {
    std::vector<WordToken> out;
    EXPECT_TRUE(wordpiece_tokenize(m, word, out));
    std::vector<std::string> texts;
    for (const auto& t : out) texts.emplace_back(t.text);
    return texts;
}

TEST(WordPiece, GreedyLongestMatch) {
    const WordPieceModel m = small_model();
    EXPECT_EQ(pieces(m, "unaffable"), (std::vector<std::string>{"un", "##aff", "##able"}));
    EXPECT_EQ(pieces(m, "abb"), (std::vector<std::string>{"ab", "##b"}));
    // "ab" found first is dropped when the rest cannot be split.
    EXPECT_EQ(pieces(m, "abx"), (std::vector<std::string>{"[UNK]"}));
    // Case-sensitive lookups.
    EXPECT_EQ(pieces(m, "hello"), (std::vector<std::string>{"[UNK]"}));
    EXPECT_EQ(pieces(m, "Hello"), (std::vector<std::string>{"Hello"}));
    // Back off by whole characters.
    EXPECT_EQ(pieces(m, "\u00E9\u00E9"), (std::vector<std::string>{"\u00E9", "##\u00E9"}));
}

TEST(WordPiece, LengthLimitCountsCharacters) {
    const WordPieceModel m = small_model(100);
    std::string e100;
    for (int i = 0; i < 100; ++i) e100 += "\u00E9";
    EXPECT_EQ(pieces(m, e100).size(), 100u);  // \u00E9 then 99 times ##\u00E9
    EXPECT_EQ(pieces(m, e100 + "\u00E9"), (std::vector<std::string>{"[UNK]"}));
    std::string e60;
    for (int i = 0; i < 60; ++i) e60 += "\u00E9";
    EXPECT_EQ(pieces(m, e60).size(), 60u);  // 120 bytes, 60 characters: split normally
    std::vector<WordToken> out;
    ASSERT_TRUE(wordpiece_tokenize(m, e100 + "\u00E9", out));
    EXPECT_EQ(out[0].start, 0u);
    EXPECT_EQ(out[0].end, 202u);
}

TEST(WordPiece, MissingUnknownTokenFails) {
    WordPieceModel m;
    m.vocab.insert("a", 0);
    m.unk_token = "[UNK]";
    m.continuing_subword_prefix = "##";
    m.vocab.finish("##");
    std::vector<WordToken> out;
    EXPECT_TRUE(wordpiece_tokenize(m, "a", out));
    EXPECT_FALSE(wordpiece_tokenize(m, "ax", out));
    EXPECT_EQ(out.size(), 1u);  // unchanged by the failed call
}

// Greedy longest match written out plainly, as the reference: at each start, the longest run of
// whole characters (with the prefix after the first piece) that is a key; none is the unknown
// token, reported as an empty list.
std::vector<WordToken> greedy_reference(const std::map<std::string, std::uint32_t>& vocab, const std::string& prefix,
                                        const std::string& word) {
    std::vector<WordToken> out;
    std::size_t start = 0;
    while (start < word.size()) {
        std::size_t end = word.size();
        bool found = false;
        while (end > start) {
            const std::string candidate = (start > 0 ? prefix : "") + word.substr(start, end - start);
            if (auto it = vocab.find(candidate); it != vocab.end()) {
                out.push_back(WordToken{it->second, {}, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
                found = true;
                break;
            }
            do {
                --end;
            } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
        }
        if (!found) return {};
        start = end;
    }
    return out;
}

// The trie (one pass per word, failure links) and the hash lookups (candidates longest first)
// against the reference, on random vocabularies and words over a few one-, two- and three-byte
// characters, '#' among them, with the prefix "##" and with another one.
TEST(WordPiece, TrieAndLookupsMatchTheGreedyReference) {
    const char* const chars[] = {"a", "b", "c", "\u00E9", "\u4E2D", "#"};
    TestRng rng(5);
    const auto random_string = [&](std::size_t max_chars) {
        std::string s;
        const std::size_t n = 1 + rng.next() % max_chars;
        for (std::size_t k = 0; k < n; ++k) s += chars[rng.next() % std::size(chars)];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        const std::string prefix = round % 4 == 3 ? "c\u00E9" : "##";
        std::map<std::string, std::uint32_t> keys{{"[UNK]", 0}};
        const std::size_t count = 2 + rng.next() % 40;
        for (std::size_t k = 0; k < count; ++k) {
            const std::string key = (rng.next() % 2 ? prefix : "") + random_string(4);
            keys[key] = static_cast<std::uint32_t>(rng.next() % 1000);
        }
        if (rng.next() % 3 == 0) keys[prefix] = 1;  // the prefix alone is never a piece
        WordPieceModel m;
        for (const auto& [key, id] : keys) m.vocab.insert(key, id);
        m.unk_token = "[UNK]";
        m.continuing_subword_prefix = prefix;
        m.max_input_chars_per_word = 1000;
        m.vocab.finish(prefix);
        const WordPieceTrie trie(m.vocab, prefix);
        for (int w = 0; w < 50; ++w) {
            const std::string word = random_string(w % 2 ? 4 : 40);
            SCOPED_TRACE("round " + std::to_string(round) + " word " + word);
            const std::vector<WordToken> want = greedy_reference(keys, prefix, word);
            const auto same = [&](const std::vector<WordToken>& got) {
                if (want.empty()) {
                    ASSERT_EQ(got.size(), 1u);
                    EXPECT_EQ(got[0].id, 0u);
                    EXPECT_EQ(got[0].end, word.size());
                    return;
                }
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(got[k].id, want[k].id) << k;
                    EXPECT_EQ(got[k].start, want[k].start) << k;
                    EXPECT_EQ(got[k].end, want[k].end) << k;
                }
            };
            std::vector<WordToken> got;
            ASSERT_TRUE(wordpiece_tokenize(m, word, got));
            same(got);
            if (word.starts_with(prefix)) continue;  // the trie is not asked for such words
            std::vector<WordToken> by_trie;
            if (!trie.tokenize(m.vocab, word, by_trie)) by_trie.push_back(WordToken{0, {}, 0, static_cast<std::uint32_t>(word.size())});
            same(by_trie);
        }
    }
}

// The word-at-a-time skip of dropped whitespace against its byte-at-a-time twin, from every
// start, over buffers of the four dropped bytes mixed with their neighbours (vertical tab, form
// feed, 0x1F, 0x21, 0xA0) and letters.
TEST(BertStages, DroppedSpaceSkipMatchesItsBytewiseTwin) {
    TestRng rng(3000);
    const unsigned char bytes_of[] = {' ', '\t', '\n', '\r', ' ', ' ', 0x0B, 0x0C, 0x1F, 0x21, 0xA0, 'a'};
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = rng.next() % 80;
        const unsigned spread = 6 + static_cast<unsigned>(rng.next() % std::size(bytes_of));
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) b = bytes_of[rng.next() % std::min<std::size_t>(spread, std::size(bytes_of))];
        for (std::size_t i = 0; i <= n; ++i) {
            ASSERT_EQ(skip_dropped_spaces(bytes.data(), i, n), skip_dropped_spaces_bytewise(bytes.data(), i, n))
                << "round " << round << " start " << i;
        }
    }
}

}  // namespace
