// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// UTF-8: validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), the
// decoding of text already validated, and encoding. The one decoder and encoder of the project.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace json {
class Reader;
}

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

// A view of bytes known to be valid UTF-8. Only a check makes one (validated), or the JSON
// reader, for the strings it has checked or decoded (an escape gives valid UTF-8 unless it leaves
// a surrogate unpaired, which the reader reports instead of giving a ValidText). Code that takes
// a ValidText need not check its bytes again; whoever has plain bytes goes through validated.
class ValidText {
public:
    ValidText() = default;
    [[nodiscard]] static std::optional<ValidText> validated(std::string_view text) {
        if (!is_valid(text)) return std::nullopt;
        return ValidText(text);
    }
    std::string_view view() const { return text_; }
    operator std::string_view() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    friend bool operator==(ValidText a, ValidText b) { return a.text_ == b.text_; }
    friend bool operator==(ValidText a, std::string_view b) { return a.text_ == b; }
private:
    explicit ValidText(std::string_view text) : text_(text) {}
    friend class json::Reader;
    std::string_view text_;
};

// ---- Text already known to be valid UTF-8 (nothing below checks) ----------------------------

// Byte length of the character whose lead byte is `lead`.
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
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

// ---- Encoding -------------------------------------------------------------------------------

// Writes the UTF-8 form of code point cp (any value up to 0x10FFFF, surrogates included, which
// then take the three-byte form) to out (room for 4 bytes) and returns its length.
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

// Appends the UTF-8 form of code point cp (as encode) to out.
template <typename String>
void append_code_point(String& out, std::uint32_t cp) {
    char bytes[4];
    const std::size_t n = encode(static_cast<char32_t>(cp), bytes);
    out.append(bytes, n);
}

}  // namespace utf8
