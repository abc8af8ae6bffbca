// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Decoding of text already checked as UTF-8 (no validation here).

#include <cstddef>
#include <string_view>

namespace utf8_chars {

// The lead must be the first byte of a character: a continuation byte (0x80..0xBF) would be
// reported as length 2.
inline std::size_t length_from_lead(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Decodes the character starting at s[i]; sets len to its byte length.
inline char32_t decode(const unsigned char* s, std::size_t i, std::size_t& len) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    // The lead byte gives the high bits and each continuation byte adds six. C3 A9 becomes (0x03
    // << 6) | 0x29 = U+00E9. The bytes after s[i] are read without a bounds check, so the
    // character must be complete.
    if (b0 < 0xE0) {
        len = 2;
        return (static_cast<char32_t>(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    }
    if (b0 < 0xF0) {
        len = 3;
        return (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) |
               (s[i + 2] & 0x3F);
    }
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 12) |
           (static_cast<char32_t>(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

inline char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
    return decode(reinterpret_cast<const unsigned char*>(text.data()), i, len);
}

// Start of the character that ends at text[end] (end > 0).
inline std::size_t previous_start(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. With end = 0 the subtraction
    // would wrap around, hence the precondition.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Writes one to four bytes without a terminating zero and returns how many, so out needs room for
// four. U+20AC becomes E2 82 AC. Surrogates and values above U+10FFFF are not rejected; the caller
// must pass a valid code point.
inline std::size_t encode(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace utf8_chars
