// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Character tables of the BERT text stages (data in the generated unicode_tables.cpp) and their
// lookups. Every table is sorted by code point and searched by binary search.
//
// Category sets (nonspacing mark, punctuation, format) are those of Unicode 8.0.0, on purpose:
// later versions moved characters between categories, which would change token ids.
// Decompositions, combining classes, lowercase mappings, White_Space and the word class come from
// a later database, which differs only for characters assigned after 8.0.0.

#include <cstddef>
#include <cstdint>

namespace unicode {

enum CharFlag : std::uint16_t {
    // U+0000, U+FFFD, control (but tab, line feed, carriage return), format, private use.
    CLEAN_REMOVED = 0x01,
    WHITESPACE = 0x02,       // White_Space
    PUNCTUATION = 0x04,      // ASCII punctuation and symbols, general categories P*
    NONSPACING_MARK = 0x08,  // Mn
    CJK = 0x10,              // CJK ideographs (eight ranges; U+2B820..U+2B91F not among them)
    WORD = 0x20,             // regular-expression word character: Alphabetic, marks, Nd, Pc, Join_Control
    HAS_DECOMPOSITION = 0x40,  // canonical decomposition is not the character itself
    HAS_LOWERCASE = 0x80,      // full lowercase mapping is not the character itself
    NONZERO_COMBINING_CLASS = 0x100,
};

struct CharClassRange {
    char32_t first;
    char32_t last;
    std::uint16_t flags;
};
struct CombiningClassRange {
    char32_t first;
    char32_t last;
    std::uint8_t combining_class;
};
// The mapping of cp is MAPPING_POOL[start .. start + length).
struct CodePointMapping {
    char32_t cp;
    std::uint16_t start;
    std::uint8_t length;
};

extern const CharClassRange CHAR_CLASS_RANGES[];
extern const std::size_t CHAR_CLASS_RANGE_COUNT;
extern const CombiningClassRange COMBINING_CLASS_RANGES[];
extern const std::size_t COMBINING_CLASS_RANGE_COUNT;
extern const char32_t MAPPING_POOL[];
// Full canonical decompositions (already applied recursively); Hangul syllables are not listed,
// they decompose by formula.
extern const CodePointMapping DECOMPOSITIONS[];
extern const std::size_t DECOMPOSITION_COUNT;
// Full default lowercase mappings without context (U+0130 gives U+0069 U+0307).
extern const CodePointMapping LOWERCASE_MAPPINGS[];
extern const std::size_t LOWERCASE_MAPPING_COUNT;

// Flags of a non-ASCII or ASCII code point; 0 when it is in no class.
std::uint16_t char_flags(char32_t cp);

// A two-entry memo over char_flags for loops that look at runs of characters from one script,
// or two interleaved (letters and their marks): most lookups then hit one of the ranges found
// last and skip the search.
class CharFlagsCache {
public:
    std::uint16_t flags(char32_t cp) {
        if (cp >= first_[0] && cp <= last_[0]) return flags_[0];
        if (cp >= first_[1] && cp <= last_[1]) return flags_[1];
        return refill(cp);
    }

private:
    // Replaces the entry filled longer ago.
    std::uint16_t refill(char32_t cp);
    char32_t first_[2] = {1, 1};
    char32_t last_[2] = {0, 0};
    std::uint16_t flags_[2] = {0, 0};
    unsigned older_ = 0;
};

std::uint8_t combining_class(char32_t cp);

// Writes the full canonical decomposition of cp to out (room for MAX_DECOMPOSITION code points)
// and returns its length; 1 with out[0] = cp when it has none.
constexpr std::size_t MAX_DECOMPOSITION = 4;
std::size_t canonical_decomposition(char32_t cp, char32_t* out);

// Writes the full lowercase mapping of cp to out (room for MAX_LOWERCASE code points) and returns
// its length; 1 with out[0] = cp when it has none.
constexpr std::size_t MAX_LOWERCASE = 3;
std::size_t lowercase_mapping(char32_t cp, char32_t* out);

}  // namespace unicode
