// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The BERT text stages: normaliser, pre-tokeniser and WordPiece model.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/swar.h"
#include "common/utf8.h"
#include "tokenizer/unicode_tables.h"
#include "tokenizer/vocabulary.h"
#include "tokenizer/wordpiece_trie.h"
#include "tokenizer/working_allocator.h"

// What the BERT normaliser makes of one character on its own, remembered by code point (see
// bert_stages.cpp): the bytes it becomes, and whether it first releases the combining marks that
// wait for a starter. Characters that wait themselves are not remembered.
struct NormalizerMemoEntry {
    static constexpr std::size_t MAX_BYTES = 10;
    char32_t cp = 0xFFFFFFFF;  // none
    std::uint8_t kind = 0;
    std::uint8_t length = 0;
    char bytes[MAX_BYTES] = {};
};

// Text of one piece plus its alignment: origin[i] is the byte offset, in the text given to
// encode_text, of the input character that produced byte i. A character that a step inserts or
// expands shares the origin of the character it came from.
struct NormalizedText {
    std::basic_string<char, std::char_traits<char>, WorkingAllocator<char>> text;
    std::vector<std::uint32_t, WorkingAllocator<std::uint32_t>> origin;
    // True when origin never decreases (no canonical reordering moved a character back).
    bool monotone = true;
    // True when byte i came from input byte base + i (a piece of ASCII that lost and gained no
    // byte); origin is then left empty rather than filled.
    bool identity = false;
    std::uint32_t base = 0;
    // False when no one will read origin: the normaliser then leaves it empty.
    bool aligned = true;
    // Kept from piece to piece of one text (clear() leaves it), for the settings in memo_settings.
    std::vector<NormalizerMemoEntry, WorkingAllocator<NormalizerMemoEntry>> memo;
    std::uint8_t memo_settings = 0xFF;

    void clear() {
        text.clear();
        origin.clear();
        monotone = true;
        identity = false;
    }
    // Fills origin when it is implicit.
    void materialize() {
        if (!identity) return;
        origin.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) origin[i] = base + static_cast<std::uint32_t>(i);
        identity = false;
    }
};

struct BertNormalizerSettings {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    std::optional<bool> strip_accents;  // unset: follows lowercase
    bool lowercase = true;
};

// Normalises the bytes of in into out (replacing its contents). in_origin gives the origin of
// each byte of in; when it is null, byte i of in has origin base + i. in is valid UTF-8.
// Steps, each when enabled and always in this order: clean, CJK spacing, accent stripping
// (canonical decomposition and ordering, then removal of nonspacing marks), lowercase.
void bert_normalize(const BertNormalizerSettings& settings, std::string_view in, const std::uint32_t* in_origin,
                    std::uint32_t base, NormalizedText& out);

// Class of each byte for the pre-tokeniser: 0 other ASCII, 1 whitespace, 2 punctuation (ASCII
// punctuation and symbols), 3 the lead or continuation byte of a longer character (classified
// by its code point).
struct AsciiSplitClasses {
    std::uint8_t of[256];
    constexpr AsciiSplitClasses() : of() {
        for (int b = 0x09; b <= 0x0D; ++b) of[b] = 1;
        of[0x20] = 1;
        for (int b = 0x21; b < 0x7F; ++b) {
            const bool punct = b <= 0x2F || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) || b >= 0x7B;
            if (punct) of[b] = 2;
        }
        for (int b = 0x80; b < 0x100; ++b) of[b] = 3;
    }
};
inline constexpr AsciiSplitClasses ASCII_SPLIT_CLASSES{};

// The whitespace that every supported normaliser leaves whitespace (or turns into a space), so
// that the pre-tokeniser drops it: space, tab, line feed, carriage return. (Vertical tab and form
// feed are not among them: cleaning removes them as control characters, which joins the words
// around them.)
inline bool is_dropped_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// Offset of the first byte at or after i in s[0, n) that is not is_dropped_space, or n; and its
// byte-at-a-time twin.
inline std::size_t skip_dropped_spaces_bytewise(const unsigned char* s, std::size_t i, std::size_t n) {
    while (i < n && is_dropped_space(s[i])) ++i;
    return i;
}
inline std::size_t skip_dropped_spaces(const unsigned char* s, std::size_t i, std::size_t n) {
    while (i + 8 <= n) {
        const std::uint64_t v = swar::load(s + i);
        const std::uint64_t spaces = swar::bytes_equal(v, ' ') | swar::bytes_equal(v, '\t') |
                                     swar::bytes_equal(v, '\n') | swar::bytes_equal(v, '\r');
        if (spaces != swar::HIGH) return i + swar::first_marked(~spaces & swar::HIGH);
        i += 8;
    }
    return skip_dropped_spaces_bytewise(s, i, n);
}

// Splits text into words: whitespace separates and disappears, every punctuation character is a
// word of its own. Calls on_word(begin, end) with byte offsets in text, in text order; when
// on_word returns a bool, false stops the split.
template <typename OnWord>
void bert_split(std::string_view text, OnWord&& on_word) {
    const auto emit = [&](std::size_t begin, std::size_t end) {
        if constexpr (std::is_same_v<std::invoke_result_t<OnWord&, std::size_t, std::size_t>, bool>) {
            return on_word(begin, end);
        } else {
            on_word(begin, end);
            return true;
        }
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    unicode::CharFlagsCache cache;
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        std::uint8_t cls = ASCII_SPLIT_CLASSES.of[b];
        if (cls == 0) {
            // ASCII letters and digits only extend the word.
            ++i;
            continue;
        }
        std::size_t len = 1;
        if (cls == 3) {
            const char32_t cp = utf8::decode(s, i, len);
            const std::uint16_t f = cache.flags(cp);
            cls = (f & unicode::WHITESPACE) ? 1 : (f & unicode::PUNCTUATION) ? 2 : 0;
            if (cls == 0) {
                i += len;
                continue;
            }
        }
        if (i > word_start && !emit(word_start, i)) return;
        if (cls == 2 && !emit(i, i + len)) return;
        i += len;
        word_start = i;
    }
    if (n > word_start) emit(word_start, n);
}

struct WordPieceModel {
    Vocabulary vocab;
    std::string unk_token;
    std::string continuing_subword_prefix;
    std::uint64_t max_input_chars_per_word = 100;
    // The vocabulary's trie, for long words (see wordpiece_tokenize).
    std::unique_ptr<LazyWordPieceTrie> trie = std::make_unique<LazyWordPieceTrie>();
};

// Appends the tokens of word (greedy longest match first) to out. Returns false when the word
// needs the unknown token and the vocabulary lacks it; out is then as it was. A word of at least
// WORDPIECE_TRIE_BYTES bytes goes through the vocabulary's trie (one pass over the word, built
// on first use); a shorter one tries candidates longest first with one hash lookup each (at
// most about 20 lookups per piece, cheaper than a trie walk for the short words of real text).
inline constexpr std::size_t WORDPIECE_TRIE_BYTES = 24;
[[nodiscard]] bool wordpiece_tokenize(const WordPieceModel& model, std::string_view word, std::vector<WordToken>& out);
