// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string text;
        std::size_t first_invalid;
    };
    const Case cases[] = {
        {"", 0},
        {"plain ascii text of some length", 31},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 9},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7},  // U+FFFF, U+10FFFF
        {"abc\x80", 3},                       // lone continuation byte
        {"\xC0\xAF", 0},                      // overlong slash
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},                  // overlong three-byte form
        {"\xED\xA0\x80", 0},                  // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},              // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"abcdefgh\xE4\xB8", 8},              // truncated at the end
        {"\xFF", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::first_invalid(c.text), c.first_invalid) << c.text;
}

// Every code point at a length boundary (and the surrogates, which only escapes produce) encodes
// to the bytes of its form, decodes back with its length, and is found again from its end.
TEST(Utf8, EncodeDecodeRoundTrip) {
    const struct {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},        {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},   {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        char out[4];
        ASSERT_EQ(utf8::encode(c.cp, out), c.bytes.size());
        EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes);
        std::string appended = "a";
        utf8::append_code_point(appended, static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(appended, "a" + c.bytes);
        std::size_t len = 0;
        EXPECT_EQ(utf8::decode(appended, 1, len), c.cp);
        EXPECT_EQ(len, c.bytes.size());
        EXPECT_EQ(utf8::length_from_lead(static_cast<unsigned char>(c.bytes[0])), c.bytes.size());
        EXPECT_EQ(utf8::previous_start(appended, appended.size()), 1u);
    }
}

}  // namespace
