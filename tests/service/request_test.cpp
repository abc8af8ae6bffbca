// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "embed/embed_texts.h"

namespace {

// Two tables of request lines drive one parser through both of its entry points: the plain string
// and the same bytes already checked as UTF-8. Rows of the first table must parse to the listed
// id, op and texts by either route; rows of the second must give no value. Two further tests build
// their lines in code, because they check where a text's bytes live and how deep an ignored value
// may nest. Nothing is shared between tests but the constant tables, so a new rule of the format
// usually needs only a new row.
struct ValidCase {
    const char* name;
    std::string line;
    // Unsigned 64 bits wide, so that the largest accepted id, 2^64-1, can be written as an
    // expected value.
    std::uint64_t id;
    std::string op;
    // The texts after escapes are decoded. Empty stands both for a line without texts and for one
    // with an empty array, as the parser's result does not tell them apart here.
    std::vector<std::string> texts;
};

const std::vector<ValidCase> VALID_CASES = {
    {"object", R"({"id":7,"op":"info"})", 7, "info", {}},
    {"array of two", R"([7,"info"])", 7, "info", {}},
    {"array of three", R"([7,"embed",["a","b"]])", 7, "embed", {"a", "b"}},
    {"zero id", R"({"id":0,"op":"info"})", 0, "info", {}},
    {"largest id", R"({"id":18446744073709551615,"op":"info"})", 18446744073709551615ULL, "info", {}},
    {"whitespace everywhere", " \t{ \"id\" : 1 ,\r\n\"op\" :\"x\" , \"texts\" : [ \"a\" , \"b\" ] } \t\r\n ", 1, "x",
     {"a", "b"}},
    {"empty texts", R"({"id":1,"op":"embed","texts":[]})", 1, "embed", {}},
    {"keys in any order", R"({"texts":["t"],"op":"embed","id":3})", 3, "embed", {"t"}},
    {"escaped key", R"({"\u0069d":4,"o\u0070":"info"})", 4, "info", {}},
    {"escapes decoded", R"({"id":1,"op":"embed","texts":["a\tb\u0001\"\\\/\u00e9\ud83d\ude00"]})", 1, "embed",
     {"a\tb\x01\"\\/\xC3\xA9\xF0\x9F\x98\x80"}},
    {"other keys of any kind", R"({"id":1,"op":"info","model":"x","n":[1,{"a":null}],"big":1e999999,"neg":-0,)"
                               R"("huge":123456789012345678901234567890,"deep":[[[[{"x":[true,false]}]]]],"s":"\ud800"})",
     1, "info", {}},
    {"empty op", R"({"id":1,"op":""})", 1, "", {}},
};

TEST(ParseRequest, ValidLines) {
    for (const auto& c : VALID_CASES) {
        SCOPED_TRACE(c.name);
        const auto r = parse_request(c.line);
        // Stops the whole test, not just this row, since the lines below dereference the result.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->op, c.op);
        // Copied into owned strings so that the comparison is by content, wherever the bytes of
        // each text are held.
        EXPECT_EQ(std::vector<std::string>(r->texts.begin(), r->texts.end()), c.texts);
        // The same line checked as UTF-8 first (as the request loop does) gives the same.
        const auto valid = utf8::ValidText::validated(c.line);
        ASSERT_TRUE(valid.has_value());
        const auto checked = parse_request(*valid);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->id, c.id);
        EXPECT_EQ(checked->op, c.op);
        EXPECT_EQ(std::vector<std::string>(checked->texts.begin(), checked->texts.end()), c.texts);
    }
}

// A text without escapes is a view of its bytes in the line; one with escapes is decoded, and
// its view stays good however short it is (a short string's bytes live inside the string
// object) and after the request has been returned.
TEST(ParseRequest, TextsAreViewsOfTheLineOrOfTheirDecodedCopies) {
    std::string line = R"({"id":1,"op":"embed","texts":["plain",)";
    for (int i = 0; i < 19; ++i) line += R"("e\u00e9)" + std::to_string(i) + R"(\n",)";
    line += R"("")" "]}";
    // The line must stay alive and unchanged while the result is in use, because an unescaped text
    // points into it.
    const auto r = parse_request(line);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->texts.size(), MAX_TEXTS + 1);
    const auto in_line = [&](std::string_view text) {
        // The built-in <= gives no specified result for pointers into different objects;
        // std::less_equal orders any two pointers, which a decoded copy outside the line needs.
        const std::less_equal<const char*> before_or_at;
        // Both ends are inclusive, so a text that stops exactly at the end of the line still
        // counts as inside.
        return before_or_at(line.data(), text.data()) && before_or_at(text.data() + text.size(), line.data() + line.size());
    };
    EXPECT_EQ(r->texts[0], "plain");
    EXPECT_TRUE(in_line(r->texts[0]));
    for (std::size_t i = 1; i < r->texts.size(); ++i) {
        EXPECT_EQ(r->texts[i], "e\u00e9" + std::to_string(i - 1) + "\n");
        EXPECT_FALSE(in_line(r->texts[i]));
    }
}

struct InvalidCase {
    const char* name;
    std::string line;
};

// Rows mostly break one rule each, often a step away from a valid row: 18446744073709551616 is one
// above the largest id. Raw control bytes need ordinary literals, as a raw literal would keep the
// escape as a backslash and letters.
const std::vector<InvalidCase> INVALID_CASES = {
    {"empty", ""},
    {"whitespace only", " \t "},
    {"not json", "hello"},
    {"trailing character", R"({"id":7,"op":"info"}x)"},
    {"two values", R"({"id":7,"op":"info"} {})"},
    {"id as string", R"({"id":"7","op":"info"})"},
    {"id with fraction", R"({"id":7.0,"op":"info"})"},
    {"id with exponent", R"({"id":1e3,"op":"info"})"},
    {"negative id", R"({"id":-1,"op":"info"})"},
    {"minus zero id", R"({"id":-0,"op":"info"})"},
    {"id with leading zero", R"({"id":07,"op":"info"})"},
    {"id with plus", R"({"id":+7,"op":"info"})"},
    {"id above 2^64-1", R"({"id":18446744073709551616,"op":"info"})"},
    {"null id", R"({"id":null,"op":"info"})"},
    {"missing id", R"({"op":"info"})"},
    {"missing op", R"({"id":7})"},
    {"null op", R"({"id":7,"op":null})"},
    {"op not a string", R"({"id":7,"op":1})"},
    {"null texts", R"({"id":7,"op":"embed","texts":null})"},
    {"texts not an array", R"({"id":7,"op":"embed","texts":"a"})"},
    {"text not a string", R"({"id":7,"op":"embed","texts":["a",1]})"},
    {"repeated id", R"({"id":7,"id":7,"op":"info"})"},
    {"repeated op", R"({"id":7,"op":"info","op":"info"})"},
    {"repeated texts", R"({"id":7,"op":"embed","texts":[],"texts":[]})"},
    {"raw tab in text", "{\"id\":7,\"op\":\"embed\",\"texts\":[\"a\tb\"]}"},
    {"raw control in op", "{\"id\":7,\"op\":\"in\x01fo\"}"},
    {"raw control in ignored key", "{\"id\":7,\"op\":\"info\",\"x\":\"\x1f\"}"},
    {"lone high surrogate in text", R"({"id":7,"op":"embed","texts":["\ud800"]})"},
    {"lone low surrogate in text", R"({"id":7,"op":"embed","texts":["\udc00x"]})"},
    {"reversed pair in op", R"({"id":7,"op":"\udc00\ud800"})"},
    {"bad escape", R"({"id":7,"op":"\x"})"},
    {"short unicode escape", R"({"id":7,"op":"\u12"})"},
    {"malformed ignored value", R"({"id":7,"op":"info","x":[1,]})"},
    {"malformed ignored number", R"({"id":7,"op":"info","x":01})"},
    {"trailing comma", R"({"id":7,"op":"info",})"},
    {"unclosed", R"({"id":7,"op":"info")"},
    {"array of zero", "[]"},
    {"array of one", "[7]"},
    {"array of four", R"([7,"info",[],1])"},
    {"array with bad texts", R"([7,"embed",null])"},
    {"array trailing comma", R"([7,"info",])"},
    {"number", "7"},
    {"string", R"("info")"},
    {"null", "null"},
    {"single quotes", "{'id':7,'op':'info'}"},
};

TEST(ParseRequest, InvalidLines) {
    for (const auto& c : INVALID_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_request(c.line).has_value()) << c.line;
        // The checked overload can only be called with text that passed the UTF-8 check, so a row
        // that failed it would be tested by the first call alone.
        if (const auto valid = utf8::ValidText::validated(c.line)) {
            EXPECT_FALSE(parse_request(*valid).has_value()) << c.line;
        }
    }
}

TEST(ParseRequest, DeeplyNestedIgnoredValue) {
    // Far deeper than any recursion could go: the ignored value is skipped iteratively.
    const std::size_t depth = 1'000'000;
    std::string line = R"({"id":9,"op":"info","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto r = parse_request(line);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 9u);
    // The first pop removes the closing brace and the second the last bracket. With the brace put
    // back, 1,000,000 arrays are opened and 999,999 closed, so the brace arrives inside an open
    // array: skipping must still match every bracket.
    line.pop_back();
    line.pop_back();
    EXPECT_FALSE(parse_request(line + "}").has_value());
}

}  // namespace
