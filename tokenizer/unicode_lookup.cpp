// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <algorithm>

#include "tokenizer/unicode_tables.h"

namespace unicode {
namespace {

// Hangul syllables decompose by formula (Unicode chapter 3.12).
constexpr char32_t HANGUL_S_BASE = 0xAC00;
constexpr char32_t HANGUL_L_BASE = 0x1100;
constexpr char32_t HANGUL_V_BASE = 0x1161;
// Syllables that share one leading consonant: 21 vowels times 28 endings, 588 in all.
// HANGUL_T_BASE lies one below the first trailing consonant, so ending 0 means that there is none.
constexpr char32_t HANGUL_T_BASE = 0x11A7;
constexpr char32_t HANGUL_T_COUNT = 28;
constexpr char32_t HANGUL_N_COUNT = 21 * 28;
constexpr char32_t HANGUL_S_COUNT = 19 * 21 * 28;

// The last range starting at or before cp is the sole candidate, which holds because the ranges
// are sorted and do not overlap. Returns nullptr when cp falls in a gap or before the first range.
template <typename Range>
const Range* find_range(const Range* table, std::size_t count, char32_t cp) {
    const Range* end = table + count;
    const Range* it = std::upper_bound(table, end, cp, [](char32_t c, const Range& r) { return c < r.first; });
    if (it == table) return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

// Needs an exact match on cp; a miss writes cp itself, so callers always get at least that
// character back without a special case.
std::size_t apply_mapping(const CodePointMapping* table, std::size_t count, char32_t cp, char32_t* out) {
    const CodePointMapping* end = table + count;
    const CodePointMapping* it =
        std::lower_bound(table, end, cp, [](const CodePointMapping& m, char32_t c) { return m.cp < c; });
    if (it == end || it->cp != cp) {
        out[0] = cp;
        return 1;
    }
    std::copy_n(MAPPING_POOL + it->start, it->length, out);
    return it->length;
}

}  // namespace

std::uint16_t char_flags(char32_t cp) {
    const CharClassRange* r = find_range(CHAR_CLASS_RANGES, CHAR_CLASS_RANGE_COUNT, cp);
    return r ? r->flags : 0;
}

std::uint16_t CharFlagsCache::refill(char32_t cp) {
    const CharClassRange* begin = CHAR_CLASS_RANGES;
    const CharClassRange* end = begin + CHAR_CLASS_RANGE_COUNT;
    const CharClassRange* it =
        std::upper_bound(begin, end, cp, [](char32_t c, const CharClassRange& r) { return c < r.first; });
    // Remember the gap or range holding cp, so that the next character of the same run hits.
    const unsigned k = older_;
    // The entry being filled now becomes the newer one, so the next miss replaces the other.
    older_ ^= 1;
    if (it != begin && cp <= (it - 1)->last) {
        first_[k] = (it - 1)->first;
        last_[k] = (it - 1)->last;
        flags_[k] = (it - 1)->flags;
    } else {
        // A gap is cached with flags 0, from just after the previous range to just before the
        // next. Ranges ending at 0x40 and starting at 0x50 would give 0x41..0x4F. At the table's
        // ends it extends to 0 or 0x10FFFF.
        first_[k] = it == begin ? 0 : (it - 1)->last + 1;
        last_[k] = it == end ? 0x10FFFF : it->first - 1;
        flags_[k] = 0;
    }
    return flags_[k];
}

std::uint8_t combining_class(char32_t cp) {
    if (cp < 0x300) return 0;
    const CombiningClassRange* r = find_range(COMBINING_CLASS_RANGES, COMBINING_CLASS_RANGE_COUNT, cp);
    return r ? r->combining_class : 0;
}

std::size_t canonical_decomposition(char32_t cp, char32_t* out) {
    // U+D55C gives s = 10588: 10588 / 588 = 18 for U+1112, remainder 4 / 28 = 0 for U+1161, and
    // 10588 % 28 = 4 for U+11AB.
    if (cp >= HANGUL_S_BASE && cp < HANGUL_S_BASE + HANGUL_S_COUNT) {
        const char32_t s = cp - HANGUL_S_BASE;
        out[0] = HANGUL_L_BASE + s / HANGUL_N_COUNT;
        out[1] = HANGUL_V_BASE + (s % HANGUL_N_COUNT) / HANGUL_T_COUNT;
        const char32_t t = s % HANGUL_T_COUNT;
        if (t == 0) return 2;
        out[2] = HANGUL_T_BASE + t;
        return 3;
    }
    return apply_mapping(DECOMPOSITIONS, DECOMPOSITION_COUNT, cp, out);
}

std::size_t lowercase_mapping(char32_t cp, char32_t* out) {
    return apply_mapping(LOWERCASE_MAPPINGS, LOWERCASE_MAPPING_COUNT, cp, out);
}

}  // namespace unicode
