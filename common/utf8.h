// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// Length of the well-formed sequence starting at s[0] (1 to 4), or 0 when the bytes at s do not
// start one. n is the number of bytes available; it must be at least 1.
inline std::size_t sequence_length(const unsigned char* s, std::size_t n) {
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return 1;
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) {
        return (n >= 2 && (s[1] & 0xC0) == 0x80) ? 2 : 0;
    }
    if (b0 < 0xF0) {
        if (n < 3) return 0;
        const unsigned char lo = (b0 == 0xE0) ? 0xA0 : 0x80;
        const unsigned char hi = (b0 == 0xED) ? 0x9F : 0xBF;
        if (s[1] < lo || s[1] > hi || (s[2] & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (b0 < 0xF5) {
        if (n < 4) return 0;
        const unsigned char lo = (b0 == 0xF0) ? 0x90 : 0x80;
        const unsigned char hi = (b0 == 0xF4) ? 0x8F : 0xBF;
        if (s[1] < lo || s[1] > hi || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Byte offset of the first byte that does not begin a well-formed sequence, or text.size().
std::size_t first_invalid(std::string_view text);

inline bool is_valid(std::string_view text) { return first_invalid(text) == text.size(); }

// Appends the UTF-8 form of code point cp (any value up to 0x10FFFF, surrogates included, which
// then take the three-byte form) to out.
template <typename String>
void append_code_point(String& out, std::uint32_t cp) {
    using C = typename String::value_type;
    if (cp < 0x80) {
        out.push_back(static_cast<C>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<C>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<C>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<C>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<C>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace utf8
