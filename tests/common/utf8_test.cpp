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

}  // namespace
