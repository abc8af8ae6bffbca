// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include "common/json_scan.h"
#include "common/utf8.h"
#include "tests/support/test_support.h"

#include <cmath>
#include <span>
#include <string>

namespace {

// Parses one small document with a nesting limit of 8 and walks the resulting tree. The repeated
// "a" and "c" have to survive as separate members in source order, which is why the root is
// expected to have three members although it has only two distinct keys.
TEST(JsonDocument, BuildsTreeKeepingRepeatedKeysInOrder) {
    const auto doc = json::parse_document(R"( {"a": [1, -2.5e3, "x\n\u00e9"], "b": {"c": null, "c": true}, "a": false} )", 8);
    ASSERT_TRUE(doc.ok()) << doc.error().describe();
    const json::Value& v = *doc;
    ASSERT_EQ(v.kind, json::Kind::OBJECT);
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].key, "a");
    ASSERT_EQ(v.members[0].value.items.size(), 3u);
    EXPECT_EQ(v.members[0].value.items[0].text, "1");
    EXPECT_EQ(v.members[0].value.items[1].text, "-2.5e3");
    EXPECT_EQ(v.members[0].value.items[2].text, "x\n\xC3\xA9");
    const json::Value* b = v.find("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->members.size(), 2u);
    // "c" occurs as null and then as true, so a true boolean here shows that the later member was
    // returned.
    EXPECT_TRUE(b->find("c")->boolean);
    // find() gives the last occurrence.
    EXPECT_EQ(v.find("a")->kind, json::Kind::BOOLEAN);
    EXPECT_EQ(v.find("zz"), nullptr);
}

// The limit is inclusive: 127 open arrays pass under a limit of 127, and the 128th is refused.
// Both documents are otherwise well formed, so depth alone decides the outcome.
TEST(JsonDocument, NestingLimit) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::parse_document(ok, 127).ok());
    const auto r = json::parse_document(deep, 127);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonDocument, ErrorsCarryLineAndColumn) {
    struct Case {
        const char* name;
        std::string doc;
        std::string message;
        std::size_t line, column;
    };
    const Case cases[] = {
        {"missing comma", "{\"a\": 1\n \"b\": 2}", "expected `,` or `}`", 2, 2},
        {"trailing", "{} x", "trailing characters", 1, 4},
        {"empty", "", "EOF while parsing a value", 1, 1},
        {"trailing comma", "[1,]", "expected value", 1, 4},
        {"leading zero", "[01]", "invalid number", 1, 3},
        {"bare minus", "[-]", "invalid number", 1, 3},
        {"fraction without digits", "[1.]", "invalid number", 1, 4},
        {"exponent without digits", "[1e+]", "invalid number", 1, 5},
        {"raw control", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"bad escape", "\"\\q\"", "invalid escape", 1, 3},
        {"invalid utf-8", "\"\xC3\x28\"", "invalid UTF-8", 1, 2},
        {"unclosed string", "\"abc", "EOF while parsing a string", 1, 5},
        {"key not a string", "{1:2}", "key must be a string", 1, 2},
        {"missing colon", "{\"a\" 2}", "expected `:`", 1, 6},
        {"bad literal", "[tru]", "expected value", 1, 2},
        {"non-ascii outside string", "[\xC3\xA9]", "expected value", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = json::parse_document(c.doc, 127);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_EQ(r.error().column, c.column);
    }
}

// Picks out exactly the value under "b" in the object under "a". The paths ["a"], ["a", "x"] and
// ["a", "b", "k"] give false, so the filter selects the container itself and neither its parent
// nor its contents.
bool key_path_is_a_b(std::span<const std::string_view> path) {
    return path.size() == 2 && path[0] == "a" && path[1] == "b";
}

// A value left unbuilt is checked as building it would check it: every document, cut anywhere or
// with a value nested past the limit inside the unbuilt value, fails with the same error (words,
// line and column) with and without the filter, and a whole document parses under both.
TEST(JsonDocument, UnbuiltValuesFailExactlyAsBuiltOnes) {
    // Two objects enclose these arrays in the documents below, so the 126th array is level 128 and
    // passes the limit of 127 while inside the filtered value.
    const std::string nested = std::string(130, '[') + std::string(130, ']');
    // The same excess reached through objects: three enclosing objects plus 126 here make 129
    // levels.
    const std::string nested_objects = [] {
        std::string s;
        for (int i = 0; i < 126; ++i) s += "{\"k\":";
        s += "1";
        for (int i = 0; i < 126; ++i) s += "}";
        return s;
    }();
    // The first two documents are valid, the next three go too deep inside a.b, and the last five
    // have one syntax fault there. The newline before null in the first makes the unbuilt value
    // span two lines, so line and column must be tracked through it as well.
    const std::string docs[] = {
        "{\"a\": {\"x\": 1, \"b\": {\"k\": [1, {\"m\": \"v\\n\"}, [], {}], \"n\":\nnull, \"t\": true}}, \"z\": [2]}",
        "{\"a\": {\"b\": [1, [2, [3]], \"s\"]}}",
        "{\"a\": {\"b\": " + nested + "}, \"z\": 1}",
        "{\"a\": {\"b\": " + nested + "}, \"z\": }",
        "{\"a\": {\"b\": {\"k\": " + nested_objects + "}}}",
        "{\"a\": {\"b\": [1 2]}}",
        "{\"a\": {\"b\": {\"k\" 1}}}",
        "{\"a\": {\"b\": {1: 1}}}",
        "{\"a\": {\"b\": [1,]}}",
        "{\"a\": {\"b\": {\"k\": 1,}}}",
    };
    for (const std::string& doc : docs) {
        // The cut runs from the empty string to the whole document, both included, so input ends
        // once at each byte position, including inside strings, escapes and literals.
        for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
            const std::string part = doc.substr(0, cut);
            SCOPED_TRACE(part);
            const auto whole = json::parse_document(part, 127);
            const auto filtered = json::parse_document(part, 127, key_path_is_a_b);
            // Agreement on success is asserted first because the errors below are read only when
            // both parses failed.
            ASSERT_EQ(whole.ok(), filtered.ok());
            if (!whole.ok()) {
                EXPECT_EQ(filtered.error().describe(), whole.error().describe());
            }
        }
    }
    // Only arrays and objects are left unbuilt; a scalar under the key path is built.
    const auto scalar = json::parse_document("{\"a\": {\"b\": \"text\"}}", 127, key_path_is_a_b);
    ASSERT_TRUE(scalar.ok());
    const json::Value* b = scalar->find("a")->find("b");
    EXPECT_EQ(b->text, "text");
    // Zero marks a value that was built; an unbuilt one has the offset of its end here.
    EXPECT_EQ(b->unbuilt_end, 0u);
    const auto object = json::parse_document("{\"a\": {\"b\": {\"k\": 1} }}", 127, key_path_is_a_b);
    ASSERT_TRUE(object.ok());
    const json::Value* o = object->find("a")->find("b");
    EXPECT_EQ(o->kind, json::Kind::OBJECT);
    EXPECT_TRUE(o->members.empty());
    // The offsets form a half-open byte range. In this document the inner brace opens at byte 12
    // and closes at byte 19, so the end is 20, and the space that follows is outside the range.
    EXPECT_EQ(o->offset, 12u);
    EXPECT_EQ(o->unbuilt_end, 20u);
}

TEST(JsonReader, LoneSurrogatesAreGrammaticalButFlagged) {
    struct Case {
        const char* doc;
        bool lone;
        std::string text;
    };
    const Case cases[] = {
        {R"("\ud83d\ude00")", false, "\xF0\x9F\x98\x80"},
        {R"("\ud800")", true, "\xED\xA0\x80"},
        {R"("\udfff")", true, "\xED\xBF\xBF"},
        {R"("\ud800x")", true, "\xED\xA0\x80x"},
        {R"("\ud800\u0041")", true, "\xED\xA0\x80" "A"},
        {R"("\u0000")", false, std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        json::Reader r(c.doc);
        std::string out;
        // Starts as the opposite of the expected value, so the check fails if the reader leaves
        // the flag unwritten.
        bool lone = !c.lone;
        ASSERT_TRUE(r.read_string(out, &lone)) << c.doc;
        EXPECT_EQ(lone, c.lone) << c.doc;
        EXPECT_EQ(out, c.text) << c.doc;
        EXPECT_TRUE(r.finish());
    }
}

TEST(JsonReader, SkipValueChecksEverythingIteratively) {
    // At half a million levels, a skipper that recursed once per level would be likely to exhaust
    // the call stack.
    const std::string deep = std::string(500000, '[') + "{\"a\":[1,2,{\"b\":\"c\"}]}" + std::string(500000, ']');
    json::Reader r(deep);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());
    for (const char* bad : {"[1,]", "{\"a\":}", "{\"a\" 1}", "[1 2]", "{,}", "[\"\x01\"]", "[1}", "{\"a\":1]", "[[]"}) {
        json::Reader bad_reader(bad);
        // A document counts as refused whichever of the two calls reports it; finish() runs only
        // if the skip succeeded.
        EXPECT_FALSE(bad_reader.skip_value() && bad_reader.finish()) << bad;
    }
}

// Objects and arrays alternating past 64 levels, so that the kind of every open container,
// across words of the skipper's stack, decides which closer is accepted.
std::string alternating(std::size_t levels, std::size_t swap_closer_at) {
    std::string doc;
    // Levels 0, 3, 6 and so on are objects and the rest arrays. As 3 does not divide 64, the
    // pattern shifts from one group of 64 levels to the next: level 0 is an object, but levels 64
    // and 128 are arrays.
    for (std::size_t i = 0; i < levels; ++i) doc += i % 3 == 0 ? "{\"k\":" : "[";
    doc += "0";
    // Counts from levels - 1 down to 0, closing the innermost container first; testing before the
    // decrement keeps the unsigned index from wrapping inside the body.
    for (std::size_t i = levels; i-- > 0;) {
        const bool object = i % 3 == 0;
        // The inequality acts as an exclusive or, flipping the closer at one level only. With
        // swap_closer_at 63, an object level, "]" is written where "}" belongs.
        doc += (object != (i == swap_closer_at)) ? "}" : "]";
    }
    return doc;
}

TEST(JsonReader, SkipValueMatchesEachCloserToItsOpenerAtAnyDepth) {
    struct Case {
        const char* name;
        std::string doc;
        bool ok;
    };
    // SIZE_MAX matches no level, so nothing is swapped. Levels 63 and 64 lie on either side of the
    // first boundary between groups of 64, and 128 starts the third group.
    const Case cases[] = {
        {"200 levels, every closer right", alternating(200, SIZE_MAX), true},
        {"wrong closer at the outermost level", alternating(200, 0), false},
        {"wrong closer at level 63", alternating(200, 63), false},
        {"wrong closer at level 64", alternating(200, 64), false},
        {"wrong closer at level 128", alternating(200, 128), false},
        {"wrong closer at the innermost level", alternating(200, 199), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Reader r(c.doc);
        EXPECT_EQ(r.skip_value() && r.finish(), c.ok);
    }
}

TEST(JsonNumbers, Unsigned) {
    std::uint64_t u = 0;
    EXPECT_TRUE(json::to_u64("0", u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(json::to_u64("18446744073709551615", u));
    EXPECT_EQ(u, 18446744073709551615ULL);
    // The first entry is one above the largest 64-bit value. "-0" is refused although its value is
    // zero, as are "1.0" and "1e3" although they are whole numbers: the spelling must be plain
    // digits without a leading zero.
    for (const char* bad : {"18446744073709551616", "-0", "-1", "1.0", "1e3", "01", "", "99999999999999999999999"}) {
        EXPECT_FALSE(json::to_u64(bad, u)) << bad;
    }
    std::uint32_t w = 0;
    EXPECT_TRUE(json::to_u32("4294967295", w));
    EXPECT_FALSE(json::to_u32("4294967296", w));
}

TEST(JsonNumbers, Float) {
    double d = 0;
    EXPECT_TRUE(json::to_f64("1", d));
    EXPECT_EQ(d, 1.0);
    EXPECT_TRUE(json::to_f64("1e-12", d));
    EXPECT_EQ(d, 1e-12);
    EXPECT_TRUE(json::to_f64("-0", d));
    // Negative zero compares equal to zero, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(d));
    // Underflow and overflow are treated differently: a magnitude too small for a double is
    // accepted as zero, while one too large is refused with either sign.
    EXPECT_TRUE(json::to_f64("1e-400", d));
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(json::to_f64("1e400", d));
    EXPECT_FALSE(json::to_f64("-1e400", d));
}

// The word-at-a-time scan for the end of a plain run against its byte-at-a-time twin, from every
// start, over buffers where each byte is a stop with some probability (each kind of stop, and
// bytes next to them: 0x1F/0x20, 0x7F/0x80, 0x21/0x23, 0x5B/0x5D).
TEST(JsonScan, RunEndMatchesItsBytewiseTwin) {
    TestRng rng(1812);
    const unsigned char specials[] = {'"', '\\', 0x00, 0x1F, 0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0xC3, 0xFF, 'a'};
    for (int round = 0; round < 400; ++round) {
        // Lengths run from 0 to 79, so empty buffers and tails shorter than a word both occur.
        const std::size_t n = rng.next() % 80;
        // A larger value makes special bytes rarer: 1 draws every byte from the specials, 40 about
        // one in forty, which leaves long plain runs for the word-wise path.
        const unsigned density = 1 + static_cast<unsigned>(rng.next() % 40);
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) {
            b = rng.next() % density == 0 ? specials[rng.next() % std::size(specials)]
                                          : static_cast<unsigned char>('a' + rng.next() % 26);
        }
        // Includes i == n, where there is nothing left to scan, and the unaligned starts in
        // between.
        for (std::size_t i = 0; i <= n; ++i) {
            for (bool non_ascii : {false, true}) {
                ASSERT_EQ(json::scan::run_end(bytes.data(), i, n, non_ascii),
                          json::scan::run_end_bytewise(bytes.data(), i, n, non_ascii))
                    << "round " << round << " start " << i << " non_ascii " << non_ascii;
            }
        }
    }
}

// A document known to be valid UTF-8 reads exactly as the same bytes read with their checks:
// same strings, same views, same errors at the same offsets.
TEST(JsonReader, KnownValidDocumentReadsAsChecked) {
    const char* const documents[] = {
        R"(["plain", "caf\u00e9 \ud83d\ude00", "\u00e9\n\t\"\\\/", "", "naÃ¯ve ä¸­", "\ud800"])",
        "[\"a\x01b\"]",
        R"(["unterminated)",
        R"(["bad \q escape"])",
        R"(["bad \u12G4 escape"])",
        R"(["short \u12"])",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        const auto valid = utf8::ValidText::validated(document);
        ASSERT_TRUE(valid.has_value());
        // The argument type selects the mode: a string_view gives the reader that checks bytes, a
        // ValidText the one that relies on the earlier validation.
        json::Reader checked{std::string_view(document)};
        json::Reader known{*valid};
        ASSERT_TRUE(checked.enter_array());
        ASSERT_TRUE(known.enter_array());
        for (;;) {
            const bool more = checked.next_item();
            // The two readers move in lockstep, and this call advances the second one, so it must
            // run exactly once per round.
            ASSERT_EQ(known.next_item(), more);
            if (!more) break;
            // Separate storage for each reader, declared inside the loop: a text with escapes is a
            // view into its storage, which must outlive the comparison below.
            std::string storage_a, storage_b;
            utf8::ValidText a, b;
            bool lone_a = false, lone_b = false;
            const bool ok = checked.read_text(a, storage_a, lone_a);
            ASSERT_EQ(known.read_text(b, storage_b, lone_b), ok);
            if (!ok) break;
            EXPECT_EQ(lone_a, lone_b);
            // With an unpaired surrogate the decoded bytes are not valid text, so only the flags
            // are compared.
            if (!lone_a) {
                EXPECT_EQ(a.view(), b.view());
            }
        }
        // The loop ends both at the close of the array and on an error; this tells the two apart
        // and requires the readers to agree.
        ASSERT_EQ(known.failed(), checked.failed());
        if (checked.failed()) {
            EXPECT_EQ(known.error().describe(), checked.error().describe());
        }
    }
}

}  // namespace
