// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <span>
#include <vector>

#include "embed/embed_texts.h"
#include "tests/support/test_support.h"

namespace {

// Accepts the first `budget` bytes, then fails every write.
class FailingSink final : public ByteSink {
public:
    explicit FailingSink(std::size_t budget) : budget_(budget) {}
    bool write_all(const char* data, std::size_t size) override {
        // A write is refused whole if it exceeds what is left, so text may end up shorter than the
        // budget, and a smaller write afterwards could still be accepted.
        if (size > budget_) return false;
        text.append(data, size);
        budget_ -= size;
        return true;
    }
    std::string text;

private:
    std::size_t budget_;
};

std::string float_text(double x) {
    char buf[FLOAT_TEXT_CAPACITY];
    return std::string(buf, format_float(x, buf));
}

// The flush delivers what is still buffered; without it the sink could lack the end of the text.
// The buffer size should never show in the result.
std::string response_text(const Response& r, std::size_t buffer = 1 << 16) {
    StringSink sink;
    BufferedWriter out(sink, buffer);
    EXPECT_TRUE(write_response(r, out));
    EXPECT_TRUE(out.flush());
    return sink.text;
}

// Widening is exact, so the text needs the digits of the double: 0.1f is written as
// 0.10000000149011612, not as 0.1.
double widened(float f) { return static_cast<double>(f); }

struct FloatCase {
    const char* name;
    double value;
    const char* text;
};

// The cases sit around the switch between plain and exponent form: a first digit at 10^15 or 10^-5
// is still plain, one at 10^16 or 10^-6 takes an exponent. That is why 1e-5f, which lies just
// below 1e-5, comes out as 9.999999747378752e-6.
const FloatCase FLOAT_CASES[] = {
    {"one", 1.0, "1.0"},
    {"minus one", -1.0, "-1.0"},
    {"zero", 0.0, "0.0"},
    {"negative zero", -0.0, "-0.0"},
    {"quarter", 0.25, "0.25"},
    {"mixed", 123.456, "123.456"},
    {"integer", 12345678.0, "12345678.0"},
    {"1e15 plain", 1e15, "1000000000000000.0"},
    {"1e16 exponent", 1e16, "1e+16"},
    {"1.5e16", 1.5e16, "1.5e+16"},
    {"digits beyond p, p=15", 1234567890123456.0, "1234567890123456.0"},
    {"1e-5 plain", 0.00001, "0.00001"},
    {"2^-10", 0.0009765625, "0.0009765625"},
    {"1.5e-6 exponent", 0.0000015, "1.5e-6"},
    {"1e-6", 1e-6, "1e-6"},
    {"float 0.1", widened(0.1f), "0.10000000149011612"},
    {"float -0.05", widened(-0.05f), "-0.05000000074505806"},
    {"float 0.0123", widened(0.0123f), "0.012299999594688416"},
    {"float 1e-6", widened(0.000001f), "9.999999974752427e-7"},
    {"float 1e-5 is below 1e-5", widened(0.00001f), "9.999999747378752e-6"},
    {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"largest finite", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"1e100", 1e100, "1e+100"},
    {"p = -5 with digits", 0.000012345, "0.000012345"},
    {"p = -6", 0.0000012345, "1.2345e-6"},
    // Two shortest significands are exactly equally near: the even last digit is taken.
    {"halfway tie", widened(0.85114288330078125f), "0.8511428833007812"},
    {"large float", widened(3.4028234663852886e38f), "3.4028234663852886e+38"},
};

TEST(FloatText, Table) {
    for (const auto& c : FLOAT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(float_text(c.value), c.text);
    }
}

TEST(FloatText, EveryTextReadsBackToTheSameValue) {
    // A sweep of float32 bit patterns across the whole range, written and read back.
    std::uint32_t bits = 1;
    for (int i = 0; i < 200000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32. With this multiplier and odd increment the
        // sequence runs through all 2^32 patterns before repeating, so no pattern is tried twice,
        // and the fixed start makes a failure repeatable.
        bits = bits * 1664525u + 1013904223u;
        const float f = std::bit_cast<float>(bits);
        // Infinities and NaNs have no JSON number to read back.
        if (!std::isfinite(f)) continue;
        const std::string text = float_text(widened(f));
        const double back = std::strtod(text.c_str(), nullptr);
        // Comparing bits rather than values also catches a lost sign of zero, since 0.0 == -0.0
        // holds.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(widened(f))) << text;
    }
}

TEST(JsonWriter, KeysComeOutInByteOrder) {
    Response r;
    r.set("model", "bge-small-en-v1.5");
    r.set("id", std::uint64_t{7});
    r.set("dim", std::uint64_t{384});
    EXPECT_EQ(response_text(r), R"({"dim":384,"id":7,"model":"bge-small-en-v1.5"})");

    Response e;
    e.set("id", nullptr);
    e.set("error", "Invalid request");
    EXPECT_EQ(response_text(e), R"({"error":"Invalid request","id":null})");

    // Unsigned byte order: a key starting with a byte above 127 sorts after ASCII keys, and a
    // prefix before its extensions.
    Response u;
    // Compared as signed char, the byte C3 would be negative and sort before "a".
    u.set("\xC3\xA9", true);
    u.set("ab", false);
    u.set("a", std::int64_t{-5});
    EXPECT_EQ(response_text(u), "{\"a\":-5,\"ab\":false,\"\xC3\xA9\":true}");
}

TEST(JsonWriter, InsertingAPresentKeyReplacesIt) {
    Response r;
    r.set("id", std::uint64_t{1});
    r.set("id", std::uint64_t{2});
    EXPECT_EQ(response_text(r), R"({"id":2})");
}

TEST(JsonWriter, IntegersAndVectors) {
    Response r;
    // The largest 64-bit value shows that integers don't pass through a double, which would round
    // it to 18446744073709551616.
    r.set("id", std::uint64_t{18446744073709551615ULL});
    // JSON has no NaN or infinity, so both are expected as null while their neighbours keep their
    // places.
    JsonArray inner{JsonValue(1.0), JsonValue(std::nan("")), JsonValue(-std::numeric_limits<double>::infinity()),
                    JsonValue(widened(0.1f))};
    r.set("vectors", JsonArray{JsonValue(inner), JsonValue(JsonArray{})});
    EXPECT_EQ(response_text(r), R"({"id":18446744073709551615,"vectors":[[1.0,null,null,0.10000000149011612],[]]})");

    Response empty;
    empty.set("id", std::uint64_t{0});
    empty.set("vectors", JsonArray{});
    EXPECT_EQ(response_text(empty), R"({"id":0,"vectors":[]})");
    EXPECT_EQ(response_text(Response{}), "{}");
}

TEST(JsonWriter, StringEscapes) {
    Response r;
    // The space after each hex escape matters: in "\x1f bell" the b and e would otherwise be read
    // as further hex digits. The zero byte is appended separately because a string built from a
    // literal stops at the first one.
    r.set("s", std::string("q\"b\\t\tone\x01 us\x1f bell\x08 ff\x0c nl\n cr\r del\x7f /\xE4\xB8\xAD") +
                   std::string(1, '\0'));
    EXPECT_EQ(response_text(r),
              "{\"s\":\"q\\\"b\\\\t\\tone\\u0001 us\\u001f bell\\b ff\\f nl\\n cr\\r del\x7f /\xE4\xB8\xAD\\u0000\"}");
}

TEST(JsonWriter, OutputIsTheSameWhateverTheBufferSize) {
    Response r;
    JsonArray v;
    for (int i = 0; i < 384; ++i) v.emplace_back(widened(static_cast<float>(i) * 0.001f - 0.2f));
    r.set("id", std::uint64_t{3});
    r.set("vectors", JsonArray{JsonValue(v), JsonValue(v)});
    r.set("s", std::string(300, 'x') + "\"" + std::string(300, 'y'));
    const std::string big = response_text(r);
    // Size 1 puts a buffer boundary between every two bytes, and the small sizes are shorter than
    // a number's text or the runs of 300 letters, so tokens have to be split across writes.
    for (std::size_t size : std::vector<std::size_t>{1, 2, 7, 64, 1000}) EXPECT_EQ(response_text(r, size), big) << size;
}

TEST(JsonWriter, StopsAtTheFirstOutputError) {
    Response r;
    r.set("error", "Could not embed texts");
    r.set("id", std::uint64_t{5});
    // The whole text is 40 bytes long, so each of these budgets runs out before its end.
    for (std::size_t budget : std::vector<std::size_t>{0, 1, 10, 30}) {
        FailingSink sink(budget);
        BufferedWriter out(sink, 4);
        // A write may only fill the buffer, so the failure can surface in either call.
        const bool ok = write_response(r, out) && out.flush();
        EXPECT_FALSE(ok);
        EXPECT_LE(sink.text.size(), budget);
        // The error has to stick: even a single byte, which a working writer could just buffer, is
        // refused afterwards.
        EXPECT_FALSE(out.put('x'));
        EXPECT_FALSE(out.flush());
    }
}

}  // namespace

namespace {

// The vectors of an "embed" answer written from their floats give the text of the same answer
// as a document of doubles (each finite float widened, each non-finite one null), byte for byte,
// and stop at the first output error like write_response.
TEST(WriteVectorsResponse, SameTextAsTheDocumentOfWidenedFloats) {
    std::vector<EmbeddingVector> vectors(3);
    TestRng rng(24);
    for (auto& v : vectors) {
        // Any 32-bit pattern can occur, including subnormals, infinities and NaNs. The fixed seed
        // keeps the run repeatable.
        for (float& x : v) x = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next() >> 32));
    }
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-45f, -1.17549435e-38f, 3.40282347e38f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e-5f, 1e-6f, 123456792.0f, 1e16f};
    // These overwrite the start of the second vector, so only the round with count 3 covers them.
    for (std::size_t i = 0; i < std::size(specials); ++i) vectors[1][i] = specials[i];
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(count);
        const std::span<const EmbeddingVector> some(vectors.data(), count);
        Response doc;
        JsonArray all;
        for (const EmbeddingVector& v : some) {
            JsonArray components;
            for (float x : v) {
                // The null is chosen here, so the expected text does not depend on how a
                // non-finite double is written.
                if (std::isfinite(x)) {
                    components.emplace_back(widened(x));
                } else {
                    components.emplace_back(nullptr);
                }
            }
            all.emplace_back(std::move(components));
        }
        doc.set("id", std::uint64_t{18446744073709551615u});
        doc.set("vectors", std::move(all));
        const std::string want = response_text(doc);
        for (std::size_t buffer : {std::size_t{7}, std::size_t{1} << 16}) {
            StringSink sink;
            BufferedWriter out(sink, buffer);
            EXPECT_TRUE(write_vectors_response(18446744073709551615u, some, out));
            EXPECT_TRUE(out.flush());
            EXPECT_EQ(sink.text, want);
        }
        // With one byte less than the full length, everything but the end can be delivered, and
        // the failure may come only from the final flush.
        for (std::size_t budget : {std::size_t{0}, want.size() / 2, want.size() - 1}) {
            FailingSink sink(budget);
            BufferedWriter out(sink, 16);
            EXPECT_FALSE(write_vectors_response(18446744073709551615u, some, out) && out.flush());
            // The sink refuses whole chunks, so it may hold less than the budget; what did arrive
            // must be an exact prefix of the full answer.
            EXPECT_EQ(sink.text, want.substr(0, sink.text.size()));
        }
    }
}

}  // namespace
