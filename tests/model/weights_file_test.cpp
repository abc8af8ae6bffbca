// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/served_model.h"
#include "model/tensor_buffer.h"
#include "model/weights_file.h"
#include "tests/support/test_support.h"
#include "tools/weight_store.h"

namespace {

// Builds weights files in memory, byte by byte, and checks both stages of using them: parsing a
// file into a store, then taking a named tensor out of it as floats. Small helpers join a length,
// a JSON header and data into one string, and tables of such strings drive the tests. Parsing
// decides whether the file as a whole is sound and its types are accepted; taking a tensor decides
// name, shape and conversion. A store must therefore parse before a tensor can be asked for.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    // Byte i takes bits 8i to 8i + 7, lowest first, whatever the host's byte order: 3 becomes 03
    // followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A weights file: the header's length, the header text as given, then the data bytes.
std::string weights_file(const std::string& header, const std::string& data = {}) {
    // The length always matches the header here. Cases that need a wrong length call le64
    // themselves.
    return le64(header.size()) + header + data;
}

// A view and not a copy: the string must live for as long as the span is used.
std::span<const std::byte> bytes_of(const std::string& s) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
}

// Several tests pass a temporary string and use the store after that string is gone, so the store
// must not point into the input.
Result<WeightStore, WeightsError> parse(const std::string& file) { return parse_weights_file(bytes_of(file)); }

// One header entry.
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape, std::uint64_t begin,
                  std::uint64_t end) {
    // Name and shape go in unescaped, which lets callers pass JSON escapes in a name or an invalid
    // shape such as [-1]. The end offset is exclusive, and both offsets count from the start of
    // the data, not of the file.
    return "\"" + name + "\": {\"dtype\": \"" + dtype + "\", \"shape\": " + shape + ", \"data_offsets\": [" +
           std::to_string(begin) + ", " + std::to_string(end) + "]}";
}

// The fault is compared for every row, the tensor name just where the row gives one.
struct ReadCase {
    const char* name;
    std::string file;
    WeightsFault fault;
    const char* tensor;  // named by the error, or ""
};

// Each file is meant to fail with one particular fault. In the offset cases the tensors must cover
// the data without gap or overlap: after a tensor ending at 4 the next must begin at 4, so 5 and 2
// are both refused. The overflow cases have empty data ranges, so the size computation itself must
// notice: 4294967296 squared is 2^64, and 2^61 values of 64 bits need 2^67 bits. Three 4-bit
// values make 12 bits, which is no whole number of bytes. The last rows refuse a type even if no
// one asks for the tensor or it has no elements.
std::vector<ReadCase> read_cases() {
    const std::string four(4, 'x');
    return {
        {"seven bytes", std::string(7, '\0'), WeightsFault::HEADER_TOO_SMALL, ""},
        {"empty file", "", WeightsFault::HEADER_TOO_SMALL, ""},
        {"header length above the limit", le64(100'000'001) + "{}", WeightsFault::HEADER_TOO_LARGE, ""},
        {"header length of all ones", le64(UINT64_MAX) + "{}", WeightsFault::HEADER_TOO_LARGE, ""},
        // Exactly the limit passes the size test and then runs past the end of this short file.
        {"header length at the limit", le64(100'000'000) + "{}", WeightsFault::INVALID_HEADER_LENGTH, ""},
        {"header past the end", le64(3) + "{}", WeightsFault::INVALID_HEADER_LENGTH, ""},
        {"not UTF-8", weights_file("{\"a\xff\": 1}"), WeightsFault::INVALID_HEADER, ""},
        {"not JSON", weights_file("{]"), WeightsFault::INVALID_HEADER, ""},
        {"not an object", weights_file("[]"), WeightsFault::INVALID_HEADER, ""},
        {"empty header", weights_file(""), WeightsFault::INVALID_HEADER, ""},
        {"text after the object", weights_file("{} x"), WeightsFault::INVALID_HEADER, ""},
        {"two objects", weights_file("{}{}"), WeightsFault::INVALID_HEADER, ""},
        {"unknown dtype", weights_file("{" + entry("a", "F8", "[4]", 0, 4) + "}", four), WeightsFault::INVALID_HEADER, ""},
        {"lower-case dtype", weights_file("{" + entry("a", "f32", "[1]", 0, 4) + "}", four), WeightsFault::INVALID_HEADER, ""},
        {"missing dtype", weights_file("{\"a\": {\"shape\": [1], \"data_offsets\": [0, 4]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"missing shape", weights_file("{\"a\": {\"dtype\": \"F32\", \"data_offsets\": [0, 4]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"missing offsets", weights_file("{\"a\": {\"dtype\": \"F32\", \"shape\": [1]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"repeated shape", weights_file("{\"a\": {\"dtype\": \"F32\", \"shape\": [1], \"shape\": [1], \"data_offsets\": [0, 4]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"three offsets", weights_file("{\"a\": {\"dtype\": \"F32\", \"shape\": [1], \"data_offsets\": [0, 4, 4]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"one offset", weights_file("{\"a\": {\"dtype\": \"F32\", \"shape\": [1], \"data_offsets\": [0]}}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"negative extent", weights_file("{" + entry("a", "F32", "[-1]", 0, 4) + "}", four), WeightsFault::INVALID_HEADER, ""},
        {"fractional extent", weights_file("{" + entry("a", "F32", "[1.0]", 0, 4) + "}", four), WeightsFault::INVALID_HEADER, ""},
        {"entry not an object", weights_file("{\"a\": [\"F32\"]}"), WeightsFault::INVALID_HEADER, ""},
        {"metadata value not a string", weights_file("{\"__metadata__\": {\"format\": 1}}"), WeightsFault::INVALID_HEADER, ""},
        {"metadata an array", weights_file("{\"__metadata__\": []}"), WeightsFault::INVALID_HEADER, ""},
        {"repeated tensor name",
         weights_file("{" + entry("a", "F32", "[1]", 0, 4) + ", " + entry("a", "F32", "[1]", 4, 8) + "}", four + four),
         WeightsFault::INVALID_HEADER, "a"},
        {"lone surrogate in a name", weights_file("{" + entry("a\\ud800", "F32", "[1]", 0, 4) + "}", four),
         WeightsFault::INVALID_HEADER, ""},
        {"first tensor not at 0", weights_file("{" + entry("a", "F32", "[1]", 1, 5) + "}", "x" + four),
         WeightsFault::INVALID_OFFSET, "a"},
        {"gap of one byte",
         weights_file("{" + entry("a", "F32", "[1]", 0, 4) + ", " + entry("b", "F32", "[1]", 5, 9) + "}", four + "x" + four),
         WeightsFault::INVALID_OFFSET, "b"},
        {"overlap",
         weights_file("{" + entry("a", "F32", "[1]", 0, 4) + ", " + entry("b", "F32", "[1]", 2, 6) + "}", four + "xx"),
         WeightsFault::INVALID_OFFSET, "b"},
        {"end below begin", weights_file("{" + entry("a", "F32", "[1]", 0, 4) + ", " + entry("b", "U8", "[0]", 4, 3) + "}", four),
         WeightsFault::INVALID_OFFSET, "b"},
        {"element count overflow", weights_file("{" + entry("a", "U8", "[4294967296, 4294967296]", 0, 0) + "}"),
         WeightsFault::SIZE_OVERFLOW, "a"},
        {"bit size overflow", weights_file("{" + entry("a", "F64", "[2305843009213693952]", 0, 0) + "}"),
         WeightsFault::SIZE_OVERFLOW, "a"},
        {"odd count of 4-bit values", weights_file("{" + entry("a", "F4", "[3]", 0, 2) + "}", "xx"),
         WeightsFault::SUB_BYTE_REMAINDER, "a"},
        {"length disagrees with shape", weights_file("{" + entry("a", "F32", "[2]", 0, 4) + "}", four),
         WeightsFault::LENGTH_MISMATCH, "a"},
        {"one trailing byte", weights_file("{" + entry("a", "F32", "[1]", 0, 4) + "}", four + "x"),
         WeightsFault::DATA_NOT_COVERED, ""},
        {"data missing", weights_file("{" + entry("a", "F32", "[2]", 0, 8) + "}", four),
         WeightsFault::DATA_NOT_COVERED, ""},
        {"data without tensors", weights_file("{}", "x"), WeightsFault::DATA_NOT_COVERED, ""},
        {"unused BOOL", weights_file("{" + entry("a", "BOOL", "[1]", 0, 1) + "}", "x"), WeightsFault::REFUSED_TYPE, "a"},
        {"unused I8", weights_file("{" + entry("z", "F32", "[1]", 0, 4) + ", " + entry("a", "I8", "[1]", 4, 5) + "}", four + "x"),
         WeightsFault::REFUSED_TYPE, "a"},
        {"unused F8_E5M2", weights_file("{" + entry("a", "F8_E5M2", "[1]", 0, 1) + "}", "x"), WeightsFault::REFUSED_TYPE, "a"},
        {"unused C64", weights_file("{" + entry("a", "C64", "[1]", 0, 8) + "}", four + four), WeightsFault::REFUSED_TYPE, "a"},
        {"unused U64", weights_file("{" + entry("a", "U64", "[1]", 0, 8) + "}", four + four), WeightsFault::REFUSED_TYPE, "a"},
        {"empty BOOL", weights_file("{" + entry("a", "BOOL", "[0]", 0, 0) + "}"), WeightsFault::REFUSED_TYPE, "a"},
    };
}

TEST(ReadWeightsFile, Refusals) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.file);
        // Stops before the error is read, since there is none when parsing succeeded.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().fault, c.fault) << r.error().describe();
        if (*c.tensor) {
            EXPECT_EQ(r.error().tensor, c.tensor);
        }
    }
}

// The names are compared as a list, so their order counts as well.
struct LoadCase {
    const char* name;
    std::string file;
    std::vector<std::string> names;  // every tensor of the store
};

// Valid files at the edges of the format. A zero extent makes a tensor of no bytes, so several may
// share one offset. The store yields names in sorted order, not file order: e3 starts at offset 0
// yet comes last. Two F4 values fill 1 byte and four 6-bit values fill 3, which gives the ranges 0
// to 1, 1 to 4 and 4 to 7. A scalar has an empty shape but one element, hence 4 bytes. In the last
// row the header's escapes must come out as UTF-8 and a real newline.
std::vector<LoadCase> load_cases() {
    const std::string four(4, 'x');
    return {
        {"ten-byte file", le64(2) + "{}", {}},
        {"header padded with spaces", weights_file("{" + entry("a", "F32", "[1]", 0, 4) + "}    \n\t\r ", four), {"a"}},
        {"metadata", weights_file("{\"__metadata__\": {\"format\": \"pt\"}, " + entry("a", "F32", "[1]", 0, 4) + "}", four), {"a"}},
        {"null metadata", weights_file("{\"__metadata__\": null}"), {}},
        {"entries in reverse order",
         weights_file("{" + entry("b", "F32", "[1]", 4, 8) + ", " + entry("a", "F32", "[1]", 0, 4) + "}", four + four),
         {"a", "b"}},
        {"zero-element tensors sharing offsets",
         weights_file("{" + entry("e1", "F32", "[0, 7]", 4, 4) + ", " + entry("a", "F32", "[1]", 0, 4) + ", " +
                          entry("e2", "F16", "[3, 0]", 4, 4) + ", " + entry("e3", "BF16", "[0]", 0, 0) + "}", four),
         {"a", "e1", "e2", "e3"}},
        {"unused F8_E8M0", weights_file("{" + entry("a", "F8_E8M0", "[2]", 0, 2) + "}", "xy"), {"a"}},
        {"sub-byte types", weights_file("{" + entry("a", "F4", "[2]", 0, 1) + ", " + entry("b", "F6_E2M3", "[4]", 1, 4) +
                                        ", " + entry("c", "F6_E3M2", "[4]", 4, 7) + "}", "x" + std::string(6, 'y')),
         {"a", "b", "c"}},
        {"scalar", weights_file("{" + entry("s", "F32", "[]", 0, 4) + "}", four), {"s"}},
        {"extra keys in an entry", weights_file("{\"a\": {\"note\": {\"x\": [1, {}]}, \"dtype\": \"F32\", \"shape\": [1], "
                                                "\"data_offsets\": [0, 4], \"more\": null}}", four),
         {"a"}},
        {"name with escapes", weights_file("{" + entry("x\\u00e9\\n", "F32", "[1]", 0, 4) + "}", four), {"x\xc3\xa9\n"}},
    };
}

TEST(ReadWeightsFile, Loads) {
    for (const auto& c : load_cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.file);
        ASSERT_TRUE(r.ok()) << r.error().describe();
        std::vector<std::string> names;
        // Collects what the store really holds, so an extra tensor fails the comparison just as a
        // missing one does.
        for (const auto& [name, t] : r->tensors) names.push_back(name);
        EXPECT_EQ(names, c.names);
    }
}

// The file format lets a tensor start at any byte, but the caller must get memory aligned to
// MEMORY_ALIGNMENT with unchanged contents.
TEST(ReadWeightsFile, UnalignedTensorKeepsItsValues) {
    // -0.0 and 3.0e-40, which is subnormal, would show a lost sign or a flush to zero.
    const float values[3] = {1.5f, -0.0f, 3.0e-40f};
    std::string data = "z";  // one U8 first, so the F32 tensor starts at byte 1
    data.append(reinterpret_cast<const char*>(values), sizeof values);
    // Three floats take 12 bytes, so the range after the single U8 byte is 1 to 13.
    auto r = parse(weights_file("{" + entry("u", "U8", "[1]", 0, 1) + ", " + entry("f", "F32", "[3]", 1, 13) + "}", data));
    ASSERT_TRUE(r.ok()) << r.error().describe();
    const std::uint64_t shape[] = {3};
    auto t = get_weight(r.value(), "f", shape);
    ASSERT_TRUE(t.ok()) << t.error().describe();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->data.get()) % MEMORY_ALIGNMENT, 0u);
    // Compares bits because == would treat -0.0 and 0.0 as equal.
    EXPECT_TRUE(same_bits(values, std::span<const float>(t->data.get(), 3)));
}

// A missing file and a directory share one fault, unlike a file that can be read but has a bad
// header.
TEST(ReadWeightsFile, FileErrors) {
    TempDir dir;
    auto missing = read_weights_file(dir.path() + "/model.safetensors");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().fault, WeightsFault::FILE_UNREADABLE);
    auto directory = read_weights_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().fault, WeightsFault::FILE_UNREADABLE);
    const float v = 2.5f;
    const std::string path = dir.write_file(
        "model.safetensors", weights_file("{" + entry("a", "F32", "[1]", 0, 4) + "}", std::string(reinterpret_cast<const char*>(&v), 4)));
    auto ok = read_weights_file(path);
    ASSERT_TRUE(ok.ok()) << ok.error().describe();
    EXPECT_EQ(ok->tensors.size(), 1u);
}

// ---- get_weight: conversions ------------------------------------------------------------------

template <typename T>
std::string raw(std::initializer_list<T> values) {
    // Copies each value's bytes in the host's own order, unlike le64, which fixes the order. The
    // element type must be spelled out at the call, as it sets the width: 0x3C00 as std::uint16_t
    // gives 2 bytes.
    std::string s;
    for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
    return s;
}

// Results are given as float bit patterns, since NaNs, signed zeros and last-place rounding cannot
// be told apart reliably by value. The length of want_bits is also the tensor's element count.
struct ConvertCase {
    const char* name;
    const char* dtype;
    std::string bytes;
    std::vector<std::uint32_t> want_bits;
};

// Narrow types fit in a float, so their results must be exact. F16 0x3C00 is 1.0, or 0x3F800000,
// and F16 0x0001 is 2^-24, which a float holds as a normal number. BF16 is the upper half of a
// float, so 0x4049 becomes 0x40490000. Wider types round once, to nearest with ties to even: F64 1
// + 2^-24 goes down to 1.0, while 1 + 3 * 2^-24 goes up to 0x3F800002. 1e300 becomes infinity, and
// -2^-150 becomes negative zero. F32 keeps even a signalling NaN unchanged.
std::vector<ConvertCase> convert_cases() {
    return {
        {"F16 exact", "F16",
         raw<std::uint16_t>({0x0000, 0x8000, 0x0001, 0x03FF, 0x0400, 0x3C00, 0xC000, 0x7BFF, 0x7C00, 0xFC00, 0x3555, 0x8001}),
         {0x00000000, 0x80000000, 0x33800000, 0x387FC000, 0x38800000, 0x3F800000, 0xC0000000, 0x477FE000, 0x7F800000,
          0xFF800000, 0x3EAAA000, 0xB3800000}},
        {"F16 NaN keeps its payload", "F16", raw<std::uint16_t>({0x7E00, 0xFE01, 0x7C01}),
         {0x7FC00000, 0xFFC02000, 0x7F802000}},
        {"BF16 exact", "BF16", raw<std::uint16_t>({0x3F80, 0x0001, 0x8000, 0xFF80, 0x7FC0, 0x4049}),
         {0x3F800000, 0x00010000, 0x80000000, 0xFF800000, 0x7FC00000, 0x40490000}},
        {"F8_E4M3", "F8_E4M3", raw<std::uint8_t>({0x00, 0x80, 0x01, 0x07, 0x08, 0x38, 0x7E, 0xFE, 0x39, 0x3F, 0x81}),
         {0x00000000, 0x80000000, 0x3B000000, 0x3C600000, 0x3C800000, 0x3F800000, 0x43E00000, 0xC3E00000, 0x3F900000,
          0x3FF00000, 0xBB000000}},
        {"U8", "U8", raw<std::uint8_t>({0, 1, 255}), {0x00000000, 0x3F800000, 0x437F0000}},
        {"I16", "I16", raw<std::int16_t>({-32768, 32767, -1}), {0xC7000000, 0x46FFFE00, 0xBF800000}},
        {"U16", "U16", raw<std::uint16_t>({65535, 0, 256}), {0x477FFF00, 0x00000000, 0x43800000}},
        // 16777217 and 16777219 lie halfway between floats: ties go to the even neighbour.
        {"I32 rounded to nearest even", "I32", raw<std::int32_t>({16777217, 16777219, -16777217, 2147483647, -2147483647 - 1}),
         {0x4B800000, 0x4B800002, 0xCB800000, 0x4F000000, 0xCF000000}},
        {"U32 rounded to nearest even", "U32", raw<std::uint32_t>({4294967295u, 16777217u, 33554435u}),
         {0x4F800000, 0x4B800000, 0x4C000001}},
        // 2^60 + 2^36 + 1 is just above a tie: correct rounding goes up, while a detour through
        // double would lose the +1 and round the tie down to 2^60.
        {"I64 rounded once", "I64",
         raw<std::int64_t>({(std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1, (std::int64_t{1} << 53) + 1, -1,
                            std::numeric_limits<std::int64_t>::min()}),
         {0x5D800001, 0x5A000000, 0xBF800000, 0xDF000000}},
        {"F64 rounded to nearest even", "F64",
         raw<double>({0.1, 1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24, 1e300, 1e-50, 0x1p-149, -0x1p-150, 0x1.fffffffp127}),
         {0x3DCCCCCD, 0x3F800000, 0x3F800002, 0x7F800000, 0x00000000, 0x00000001, 0x80000000, 0x7F800000}},
        {"F32 as stored", "F32", raw<std::uint32_t>({0x7FA00001, 0x00000001, 0x80000000}), {0x7FA00001, 0x00000001, 0x80000000}},
    };
}

TEST(GetWeight, Conversions) {
    for (const auto& c : convert_cases()) {
        SCOPED_TRACE(c.name);
        // If a row's byte count does not fit this many elements, the parse below already fails, so
        // a mistyped row cannot pass unnoticed.
        const std::uint64_t n = c.want_bits.size();
        auto store = parse(weights_file(
            "{" + entry("t", c.dtype, "[" + std::to_string(n) + "]", 0, c.bytes.size()) + "}", c.bytes));
        ASSERT_TRUE(store.ok()) << store.error().describe();
        const std::uint64_t shape[] = {n};
        auto t = get_weight(store.value(), "t", shape);
        ASSERT_TRUE(t.ok()) << t.error().describe();
        std::vector<float> want;
        // Turns the patterns into floats without any arithmetic, which could alter a NaN.
        for (std::uint32_t b : c.want_bits) want.push_back(std::bit_cast<float>(b));
        EXPECT_TRUE(same_bits(want, std::span<const float>(t->data.get(), n)));
        EXPECT_EQ(t->shape, std::vector<std::uint64_t>{n});
    }
}

// Kept apart from the table because just NaN and the sign are required, not a particular payload.
// In this type 0x7F and 0xFF are the only NaNs and there is no infinity; 0x7E, next to them, is
// the largest finite value, 448.
TEST(GetWeight, F8E4M3NaNs) {
    const std::string bytes = raw<std::uint8_t>({0x7F, 0xFF});
    auto store = parse(weights_file("{" + entry("t", "F8_E4M3", "[2]", 0, 2) + "}", bytes));
    ASSERT_TRUE(store.ok());
    const std::uint64_t shape[] = {2};
    auto t = get_weight(store.value(), "t", shape);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(std::isnan(t->data.get()[0]));
    EXPECT_TRUE(std::isnan(t->data.get()[1]));
    EXPECT_FALSE(std::signbit(t->data.get()[0]));
    EXPECT_TRUE(std::signbit(t->data.get()[1]));
}

// F32 needs no conversion, so asking twice must hand out the store's own memory both times. A
// change that copies would still give correct values, and just the pointer checks here would
// notice.
TEST(GetWeight, F32IsSharedNotCopied) {
    const std::string bytes = raw<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    auto store = parse(weights_file("{" + entry("t", "F32", "[2, 3]", 0, 24) + "}", bytes));
    ASSERT_TRUE(store.ok());
    const std::uint64_t shape[] = {2, 3};
    auto a = get_weight(store.value(), "t", shape);
    auto b = get_weight(store.value(), "t", shape);
    ASSERT_TRUE(a.ok() && b.ok());
    // This reference points into the map and is invalid once the tensors are cleared, so it must
    // not be used after that.
    const StoredTensor& stored = store->tensors.at("t");
    EXPECT_EQ(static_cast<const void*>(a->data.get()), static_cast<const void*>(stored.data.get()));
    EXPECT_EQ(a->data.get(), b->data.get());
    // The tensor outlives the store it came from.
    store->tensors.clear();
    // Reads the last element through the first result, which must keep the memory alive by itself
    // now that the store has dropped its entry.
    EXPECT_EQ(a->data.get()[5], 6.0f);
}

// bytes serves as both the end offset and the length of the data, so it must match dtype and
// stored_shape, or the file fails to parse before the case is reached.
struct TakeCase {
    const char* name;
    const char* stored_name;
    const char* dtype;
    const char* stored_shape;
    std::uint64_t bytes;
    std::vector<std::uint64_t> want_shape;
    WeightsFault fault;
};

// The shape must match axis by axis; an equal element count is not enough. [3, 2] against [2, 3],
// [1, 6] against [6], and a scalar against [1] are all refused. The last four types are accepted
// by the parser but have no conversion to float, so the refusal comes when the tensor is asked for
// and not when the file is read.
const TakeCase TAKE_CASES[] = {
    {"absent", "other", "F32", "[1]", 4, {1}, WeightsFault::TENSOR_NOT_FOUND},
    {"name differs in case", "T", "F32", "[1]", 4, {1}, WeightsFault::TENSOR_NOT_FOUND},
    {"extent differs", "t", "F32", "[2, 3]", 24, {2, 4}, WeightsFault::SHAPE_MISMATCH},
    {"transposed", "t", "F32", "[3, 2]", 24, {2, 3}, WeightsFault::SHAPE_MISMATCH},
    {"extra unit axis", "t", "F32", "[1, 6]", 24, {6}, WeightsFault::SHAPE_MISMATCH},
    {"scalar for a vector", "t", "F32", "[]", 4, {1}, WeightsFault::SHAPE_MISMATCH},
    {"F4", "t", "F4", "[2]", 1, {2}, WeightsFault::UNCONVERTIBLE_TYPE},
    {"F6_E2M3", "t", "F6_E2M3", "[4]", 3, {4}, WeightsFault::UNCONVERTIBLE_TYPE},
    {"F6_E3M2", "t", "F6_E3M2", "[4]", 3, {4}, WeightsFault::UNCONVERTIBLE_TYPE},
    {"F8_E8M0", "t", "F8_E8M0", "[2]", 2, {2}, WeightsFault::UNCONVERTIBLE_TYPE},
};

TEST(GetWeight, Refusals) {
    for (const auto& c : TAKE_CASES) {
        SCOPED_TRACE(c.name);
        auto store = parse(weights_file("{" + entry(c.stored_name, c.dtype, c.stored_shape, 0, c.bytes) + "}",
                                        std::string(c.bytes, '\0')));
        // The file itself must be valid, which shows that the refusal comes from get_weight.
        ASSERT_TRUE(store.ok()) << store.error().describe();
        auto t = get_weight(store.value(), "t", c.want_shape);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().fault, c.fault);
        // The error gives the name that was asked for, even where the store holds T or other
        // instead.
        EXPECT_EQ(t.error().tensor, "t");
    }
}

// Pins the full text, because swapping the two shapes would still read as plausible: the requested
// [2, 3] is the expected one, and the file's [3, 2] is the one found.
TEST(GetWeight, ShapeMismatchNamesBothShapes) {
    auto store = parse(weights_file("{" + entry("w", "F32", "[3, 2]", 0, 24) + "}", std::string(24, '\0')));
    ASSERT_TRUE(store.ok());
    const std::uint64_t shape[] = {2, 3};
    auto t = get_weight(store.value(), "w", shape);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().describe(), "tensor shape mismatch: w (expected [2, 3], found [3, 2])");
}

}  // namespace
