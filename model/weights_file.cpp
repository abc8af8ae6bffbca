// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/weights_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/json_reader.h"
#include "common/utf8.h"

namespace {

// Turns a weights file (8-byte little-endian header length, JSON header, data region) into a
// checked list of tensor entries, and tensor data into float32. Opening runs length_of_header,
// parse_header and layout_of in that order, and each step relies on the bounds proved before it.
// check_take then decides whether a tensor has the wanted shape and can become floats; read_floats
// does the reading and repeats neither test. The TYPES table drives both the size arithmetic and
// the refusals. Failures travel as WeightsError values that describe() turns into text.
enum class ReadRule : std::uint8_t {
    KEEP,       // kept and convertible to floats
    RAW,        // kept as raw bytes, refused when taken
    REFUSE,     // the whole read fails
};

// The width is kept in bits because F4 and the two F6 types do not fill a byte.
struct TypeInfo {
    ElementType type;
    const char* name;
    std::uint64_t bits;
    ReadRule rule;
};

// info() indexes this table by the numeric value of the enumerator, so the rows must stand in the
// order of ElementType; a row out of place would give a type the wrong width and rule.
constexpr TypeInfo TYPES[] = {
    {ElementType::BOOL, "BOOL", 8, ReadRule::REFUSE},
    {ElementType::F4, "F4", 4, ReadRule::RAW},
    {ElementType::F6_E2M3, "F6_E2M3", 6, ReadRule::RAW},
    {ElementType::F6_E3M2, "F6_E3M2", 6, ReadRule::RAW},
    {ElementType::U8, "U8", 8, ReadRule::KEEP},
    {ElementType::I8, "I8", 8, ReadRule::REFUSE},
    {ElementType::F8_E5M2, "F8_E5M2", 8, ReadRule::REFUSE},
    {ElementType::F8_E4M3, "F8_E4M3", 8, ReadRule::KEEP},
    {ElementType::F8_E8M0, "F8_E8M0", 8, ReadRule::RAW},
    {ElementType::I16, "I16", 16, ReadRule::KEEP},
    {ElementType::U16, "U16", 16, ReadRule::KEEP},
    {ElementType::F16, "F16", 16, ReadRule::KEEP},
    {ElementType::BF16, "BF16", 16, ReadRule::KEEP},
    {ElementType::I32, "I32", 32, ReadRule::KEEP},
    {ElementType::U32, "U32", 32, ReadRule::KEEP},
    {ElementType::F32, "F32", 32, ReadRule::KEEP},
    {ElementType::C64, "C64", 64, ReadRule::REFUSE},
    {ElementType::F64, "F64", 64, ReadRule::KEEP},
    {ElementType::I64, "I64", 64, ReadRule::KEEP},
    {ElementType::U64, "U64", 64, ReadRule::REFUSE},
};

const TypeInfo& info(ElementType type) { return TYPES[static_cast<std::size_t>(type)]; }

WeightsError error(WeightsFault fault, std::string tensor = {}, std::string detail = {}) {
    return WeightsError{fault, std::move(tensor), std::move(detail)};
}

// Serves as the fallback result when memory runs out, so it leaves both strings empty and needs no
// allocation itself.
WeightsError out_of_memory() { return error(WeightsFault::OUT_OF_MEMORY); }

// An empty shape prints as "[]", a matrix as "[2, 3]".
std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// ---- Header --------------------------------------------------------------------------------


bool read_unsigned(json::Reader& r, std::uint64_t& out, const char* what) {
    json::Kind kind{};
    if (!r.peek(kind)) return false;
    // Taken before the number is consumed, so that a value out of range is reported at the number
    // and not past it.
    const std::size_t at = r.offset();
    if (kind != json::Kind::NUMBER) return r.fail_at(at, std::string("invalid type in `") + what + "`: expected u64");
    std::string_view text;
    if (!r.read_number(text)) return false;
    if (!json::to_u64(text, out)) return r.fail_at(at, std::string("invalid value in `") + what + "`: expected u64");
    return true;
}

// Half of a surrogate pair has no valid UTF-8 form, so a string holding one is refused rather than
// passed on.
bool read_unicode_string(json::Reader& r, std::string& out) {
    bool lone = false;
    const std::size_t at = r.offset();
    if (!r.read_string(out, &lone)) return false;
    if (lone) return r.fail_at(at, "lone surrogate in string");
    return true;
}

// Checks the form of the metadata and drops its content: null, or an object whose values are all
// strings.
bool read_metadata(json::Reader& r) {
    json::Kind kind{};
    if (!r.peek(kind)) return false;
    if (kind == json::Kind::NUL) return r.read_null();
    if (kind != json::Kind::OBJECT) return r.fail_at(r.offset(), "invalid type: `__metadata__` must be null or an object");
    if (!r.enter_object()) return false;
    std::string key;
    std::string value;
    bool lone = false;
    for (;;) {
        const std::size_t at = r.offset();
        if (!r.next_member(key, &lone)) break;
        if (lone) return r.fail_at(at, "lone surrogate in string");
        if (!r.peek(kind)) return false;
        if (kind != json::Kind::STRING) return r.fail_at(r.offset(), "invalid type: metadata values must be strings");
        if (!read_unicode_string(r, value)) return false;
    }
    // next_member() returns false both at the closing brace and on an error; only failed() tells
    // the two apart.
    return !r.failed();
}

// Fills type, shape and offsets; the caller sets the name. The three known keys may come in any
// order but must each appear exactly once, and other keys are skipped with their values. On false
// the reader holds the error and e may be half filled.
bool read_entry(json::Reader& r, TensorEntry& e) {
    json::Kind kind{};
    if (!r.peek(kind)) return false;
    if (kind != json::Kind::OBJECT) return r.fail_at(r.offset(), "invalid type: a tensor entry must be an object");
    if (!r.enter_object()) return false;
    bool have_dtype = false, have_shape = false, have_offsets = false;
    std::string key;
    for (;;) {
        const std::size_t key_at = r.offset();
        if (!r.next_member(key)) break;
        if (key == "dtype") {
            if (have_dtype) return r.fail_at(key_at, "duplicate field `dtype`");
            have_dtype = true;
            if (!r.peek(kind)) return false;
            const std::size_t at = r.offset();
            if (kind != json::Kind::STRING) return r.fail_at(at, "invalid type: `dtype` must be a string");
            std::string name;
            if (!r.read_string(name)) return false;
            const TypeInfo* found = nullptr;
            // The names in the table are distinct, so at most one row matches. The comparison is
            // exact: "f32" is an unknown dtype.
            for (const TypeInfo& t : TYPES) {
                if (name == t.name) found = &t;
            }
            if (found == nullptr) return r.fail_at(at, "unknown dtype `" + name + "`");
            e.type = found->type;
        } else if (key == "shape") {
            if (have_shape) return r.fail_at(key_at, "duplicate field `shape`");
            have_shape = true;
            if (!r.peek(kind)) return false;
            if (kind != json::Kind::ARRAY) return r.fail_at(r.offset(), "invalid type: `shape` must be an array");
            if (!r.enter_array()) return false;
            // An empty array is valid and stands for a scalar, which layout_of counts as one
            // element. A zero extent is valid too and gives a tensor without data.
            while (r.next_item()) {
                std::uint64_t extent = 0;
                if (!read_unsigned(r, extent, "shape")) return false;
                e.shape.push_back(extent);
            }
            if (r.failed()) return false;
        } else if (key == "data_offsets") {
            if (have_offsets) return r.fail_at(key_at, "duplicate field `data_offsets`");
            have_offsets = true;
            if (!r.peek(kind)) return false;
            const std::size_t at = r.offset();
            if (kind != json::Kind::ARRAY) return r.fail_at(at, "invalid type: `data_offsets` must be an array");
            if (!r.enter_array()) return false;
            std::size_t count = 0;
            while (r.next_item()) {
                // Tested before the item is read, because a third integer would otherwise
                // overwrite e.end.
                if (count == 2) return r.fail_at(at, "`data_offsets` must hold exactly two integers");
                if (!read_unsigned(r, count == 0 ? e.begin : e.end, "data_offsets")) return false;
                ++count;
            }
            if (r.failed()) return false;
            // Catches an array with no offset or just one; a third has already been refused inside
            // the loop.
            if (count != 2) return r.fail_at(at, "`data_offsets` must hold exactly two integers");
        } else {
            if (!r.skip_value()) return false;
        }
    }
    // Comes before the checks for missing fields, since a syntax error that cut the loop short
    // would otherwise be reported as a missing field.
    if (r.failed()) return false;
    if (!have_dtype) return r.fail_at(r.offset(), "missing field `dtype`");
    if (!have_shape) return r.fail_at(r.offset(), "missing field `shape`");
    if (!have_offsets) return r.fail_at(r.offset(), "missing field `data_offsets`");
    return true;
}

// Parses the header object into entries in the order they are written; offsets and sizes are left
// for layout_of to judge. Every key except "__metadata__" is taken as a tensor name. Inside the
// loop a failure only clears ok and leaves its cause in the reader, so the error is built in one
// place after the loop.
Result<std::vector<TensorEntry>, WeightsError> parse_header(std::string_view header) {
    const std::size_t bad = utf8::first_invalid(header);
    if (bad != header.size()) {
        return fail(error(WeightsFault::INVALID_HEADER, {}, "header is not UTF-8 at byte " + std::to_string(bad)));
    }
    json::Reader r(header);
    std::vector<TensorEntry> entries;
    bool ok = r.enter_object();
    bool seen_metadata = false;
    std::vector<std::string_view> names;
    std::string key;
    bool lone = false;
    while (ok) {
        const std::size_t key_at = r.offset();
        if (!r.next_member(key, &lone)) {
            // The closing brace leaves ok true and a reader error makes it false; the loop ends
            // either way.
            ok = !r.failed();
            break;
        }
        if (lone) {
            ok = r.fail_at(key_at, "lone surrogate in string");
            break;
        }
        if (key == "__metadata__") {
            if (seen_metadata) {
                ok = r.fail_at(key_at, "duplicate field `__metadata__`");
                break;
            }
            seen_metadata = true;
            ok = read_metadata(r);
            // If the metadata was bad, ok is false and the loop condition ends the loop here.
            continue;
        }
        TensorEntry e;
        e.name = key;
        ok = read_entry(r, e);
        if (ok) entries.push_back(std::move(e));
    }
    if (ok) ok = r.finish();
    if (!ok) return fail(error(WeightsFault::INVALID_HEADER, {}, r.error().describe()));
    // A name given twice would leave one of the two entries unreachable; refuse it.
    std::vector<const TensorEntry*> by_name;
    // Sorting pointers brings equal names next to each other while the entries keep their own
    // order. The pointers lead into entries, which must not grow while they are in use.
    by_name.reserve(entries.size());
    for (const TensorEntry& e : entries) by_name.push_back(&e);
    std::sort(by_name.begin(), by_name.end(), [](const TensorEntry* a, const TensorEntry* b) { return a->name < b->name; });
    for (std::size_t i = 1; i < by_name.size(); ++i) {
        if (by_name[i]->name == by_name[i - 1]->name) {
            return fail(error(WeightsFault::INVALID_HEADER, by_name[i]->name, "tensor name given twice"));
        }
    }
    return entries;
}

// ---- Conversions to float32 ----------------------------------------------------------------

template <typename T>
T load(const std::byte* p) {
    // Copying the bytes works at any alignment, where dereferencing a cast pointer would not. The
    // value is read in the host's byte order, so little-endian file data needs a little-endian
    // host.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Exact widening without branches on the common path, so the loop over a tensor vectorises:
// the exponent and mantissa bits moved into place read as a float32 that is 2^112 times too
// small (also for F16 subnormals, which land on float32 subnormals), and the one multiplication
// by 2^112 is exact. Infinities and NaNs (exponent 31) get the float32 exponent 255 and keep
// their payload.
float from_f16(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t magnitude = h & 0x7FFFu;
    // Example: 0x3C00 (1.0) shifts to 0x07800000, which reads as 2^-112, and the product is 1.0.
    // The smallest subnormal 0x0001 reads as 2^-136 and becomes 2^-24. This needs subnormal
    // operands to be honoured; in a mode that treats them as zero, F16 subnormals would be lost.
    const std::uint32_t finite = std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude << 13) * 0x1p112f);
    // 0x7C00 gives 0x7F800000, infinity; 0x7E00 gives 0x7FC00000, a quiet NaN. For ordinary
    // numbers this value is meaningless and the mask below discards it.
    const std::uint32_t special = 0x7F800000u | ((magnitude & 0x3FFu) << 13);
    const std::uint32_t is_special = 0u - static_cast<std::uint32_t>(magnitude >= 0x7C00u);  // all ones or zero
    // The sign is joined last and untouched by the arithmetic, so 0x8000 comes out as negative
    // zero.
    return std::bit_cast<float>(sign | (finite & ~is_special) | (special & is_special));
}

// BF16 is the upper half of a float32, so the shift is exact: 0x3F80 becomes 0x3F800000, which is
// 1.0.
float from_bf16(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// OCP E4M3: sign, 4 exponent bits (bias 7), 3 mantissa bits; no infinities; S.1111.111 is NaN.
float from_f8_e4m3(std::uint8_t v) {
    const std::uint32_t sign = static_cast<std::uint32_t>(v & 0x80u) << 24;
    const std::uint32_t exp = (v >> 3) & 0xFu;
    const std::uint32_t mant = v & 0x7u;
    // Both fields must be tested, because the other codes with exponent 15 are ordinary numbers:
    // 0x7E has mantissa 6 and is 1.75 * 2^8 = 448.
    if (exp == 0xF && mant == 0x7) return std::bit_cast<float>(sign | 0x7FC00000u);
    if (exp == 0) {
        // Subnormal: mant * 2^-9, exact in float32.
        const float magnitude = static_cast<float>(mant) * 0x1p-9f;
        return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
    }
    // Moves the bias from 7 to 127 and the three mantissa bits to the top of float32's 23.
    // Example: 0x38 has exponent 7 and mantissa 0, which gives 127 << 23, or 1.0.
    return std::bit_cast<float>(sign | ((exp + 127 - 7) << 23) | (mant << 20));
}

// n elements stored as `type` (file bytes, little-endian) as floats. in is aligned to 2 bytes or more.
void convert_elements(ElementType type, const std::byte* in, std::uint64_t n, float* out) {
    // The type is chosen once, outside the loops, so that each loop does a single kind of
    // conversion.
    switch (type) {
        case ElementType::U8:
            // U8, I16 and U16 values fit the 24 significant bits of a float32, so these three
            // convert exactly.
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::uint8_t>(in + i));
            break;
        case ElementType::F8_E4M3:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = from_f8_e4m3(load<std::uint8_t>(in + i));
            break;
        case ElementType::I16:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::int16_t>(in + 2 * i));
            break;
        case ElementType::U16:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::uint16_t>(in + 2 * i));
            break;
        case ElementType::F16: {
            // This case reads through a typed pointer instead of load(), so it is the one that
            // needs the 2-byte alignment of in.
            const auto* halves = reinterpret_cast<const std::uint16_t*>(in);
            for (std::uint64_t i = 0; i < n; ++i) out[i] = from_f16(halves[i]);
            break;
        }
        case ElementType::BF16:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = from_bf16(load<std::uint16_t>(in + 2 * i));
            break;
        // The conversions below round to nearest, ties to even: the floating-point environment is
        // never changed from its default.
        case ElementType::I32:
            // Every integer up to 2^24 in magnitude is exact; past that, rounding sets in:
            // 16777217 becomes 16777216.
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::int32_t>(in + 4 * i));
            break;
        case ElementType::U32:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::uint32_t>(in + 4 * i));
            break;
        case ElementType::I64:
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::int64_t>(in + 8 * i));
            break;
        case ElementType::F64:
            // Under IEEE rules a double far beyond the float32 range, such as 1e300, becomes
            // infinity.
            for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<double>(in + 8 * i));
            break;
        default:
            break;  // F32 is shared; the rest is refused before this point
    }
}

// ---- Length, header and layout -------------------------------------------------------------

std::uint64_t little_endian_u64(const std::byte* p) {
    std::uint64_t n = 0;
    // Starts with the last byte because it is the most significant; the result does not depend on
    // the host's byte order. The bytes 2C 01 followed by six zeros give 300.
    for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(p[i]);
    return n;
}

// The header's length N from the file's first 8 bytes (first8: fewer when the file is shorter).
Result<std::uint64_t, WeightsError> length_of_header(std::span<const std::byte> first8, std::uint64_t file_size) {
    // Must come first: with a shorter file, first8 may not hold the eight bytes read next.
    if (file_size < 8) return fail(error(WeightsFault::HEADER_TOO_SMALL));
    const std::uint64_t n = little_endian_u64(first8.data());
    // Bounds the length before open_weights_file allocates a string of that size.
    if (n > MAX_HEADER_BYTES) return fail(error(WeightsFault::HEADER_TOO_LARGE, {}, std::to_string(n) + " bytes"));
    // Subtracting from the file size, which is at least 8 here, cannot wrap, while 8 + n could for
    // a large n. A file of 100 bytes allows a header of at most 92.
    if (n > file_size - 8) return fail(error(WeightsFault::INVALID_HEADER_LENGTH));
    return n;
}

// Parses the header and checks its entries against a data region of data_size bytes; the entries
// come back ordered by their offsets.
Result<std::vector<TensorEntry>, WeightsError> layout_of(std::string_view header, std::uint64_t data_size) {
    auto parsed = parse_header(header);
    if (!parsed.ok()) return fail(std::move(parsed).error());
    std::vector<TensorEntry>& entries = parsed.value();
    // The tie on end matters for tensors without data: (8, 8) must come before (8, 16), because in
    // the other order the walk below would expect 16 and find 8.
    std::sort(entries.begin(), entries.end(), [](const TensorEntry& a, const TensorEntry& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::uint64_t expected_begin = 0;
    for (const TensorEntry& e : entries) {
        // Each tensor must begin where the one before it ended, so gaps and overlaps both fail.
        // The second test keeps the subtraction of offsets below from wrapping.
        if (e.begin != expected_begin || e.end < e.begin) return fail(error(WeightsFault::INVALID_OFFSET, e.name));
        std::uint64_t count = 1;
        for (std::uint64_t extent : e.shape) {
            // Testing for zero also protects the division. The order of extents counts: [2^40,
            // 2^40, 0] is refused as an overflow at its second extent, while [0, 2^40, 2^40] gets
            // through with a count of 0.
            if (extent != 0 && count > UINT64_MAX / extent) return fail(error(WeightsFault::SIZE_OVERFLOW, e.name));
            count *= extent;
        }
        const std::uint64_t bits = info(e.type).bits;
        if (count > UINT64_MAX / bits) return fail(error(WeightsFault::SIZE_OVERFLOW, e.name));
        const std::uint64_t bit_size = count * bits;
        // Three F4 elements make 12 bits and are refused; four F6 elements make 24 bits and take 3
        // bytes.
        if (bit_size % 8 != 0) return fail(error(WeightsFault::SUB_BYTE_REMAINDER, e.name));
        if (e.end - e.begin != bit_size / 8) return fail(error(WeightsFault::LENGTH_MISMATCH, e.name));
        expected_begin = e.end;
    }
    // The entries form an unbroken chain from 0, so ending at data_size proves that each data byte
    // belongs to exactly one tensor and that no offset points past the file. A header without
    // tensors passes only when the data region is empty.
    if (expected_begin != data_size) return fail(error(WeightsFault::DATA_NOT_COVERED));
    // A pass of its own, so that a broken layout anywhere is reported ahead of a refused type. One
    // such tensor fails the whole file, whether or not it would ever be taken.
    for (const TensorEntry& e : entries) {
        if (info(e.type).rule == ReadRule::REFUSE) {
            return fail(error(WeightsFault::REFUSED_TYPE, e.name, std::string(info(e.type).name)));
        }
    }
    // entries refers to the list inside parsed, so this moves out the sorted list.
    return std::move(parsed).value();
}

// Gives 1 for a scalar and 0 when an extent is 0. The product is not checked for overflow, so the
// entry must have passed layout_of.
std::uint64_t element_count(const TensorEntry& e) {
    std::uint64_t n = 1;
    for (std::uint64_t extent : e.shape) n *= extent;  // checked by read_layout
    return n;
}

// Every I/O failure becomes FILE_UNREADABLE with the I/O text as its detail, which describe() puts
// in parentheses.
WeightsError file_error(FileError e) { return error(WeightsFault::FILE_UNREADABLE, {}, std::move(e.message)); }

}  // namespace

std::string_view element_type_name(ElementType type) { return info(type).name; }

// Builds "summary: tensor (detail)" and leaves out the parts that are empty, for example "tensor
// shape mismatch: w (expected [2, 3], found [3, 2])".
std::string WeightsError::describe() const {
    std::string s;
    // There is no default case, so a new fault needs its own line here or its summary stays empty.
    switch (fault) {
        case WeightsFault::FILE_UNREADABLE: s = "cannot read weights file"; break;
        case WeightsFault::HEADER_TOO_SMALL: s = "weights file shorter than its 8-byte header length"; break;
        case WeightsFault::HEADER_TOO_LARGE: s = "weights header too large"; break;
        case WeightsFault::INVALID_HEADER_LENGTH: s = "weights header runs past the end of the file"; break;
        case WeightsFault::INVALID_HEADER: s = "invalid weights header"; break;
        case WeightsFault::INVALID_OFFSET: s = "invalid tensor offset"; break;
        case WeightsFault::SIZE_OVERFLOW: s = "tensor size overflows"; break;
        case WeightsFault::SUB_BYTE_REMAINDER: s = "sub-byte tensor is not a whole number of bytes"; break;
        case WeightsFault::LENGTH_MISMATCH: s = "tensor shape, dtype and offsets disagree"; break;
        case WeightsFault::DATA_NOT_COVERED: s = "tensor data does not cover the data region exactly"; break;
        case WeightsFault::REFUSED_TYPE: s = "unsupported tensor dtype"; break;
        case WeightsFault::OUT_OF_MEMORY: s = "out of memory"; break;
        case WeightsFault::TENSOR_NOT_FOUND: s = "tensor not found"; break;
        case WeightsFault::SHAPE_MISMATCH: s = "tensor shape mismatch"; break;
        case WeightsFault::UNCONVERTIBLE_TYPE: s = "tensor dtype cannot be converted to F32"; break;
        case WeightsFault::NO_ATTENTION_HEADS: s = "num_attention_heads is 0"; break;
    }
    if (!tensor.empty()) s += ": " + tensor;
    if (!detail.empty()) s += " (" + detail + ")";
    return s;
}

Result<std::uint64_t, WeightsError> weights_header_length(std::span<const std::byte> first8, std::uint64_t file_size) {
    return length_of_header(first8, file_size);
}

Result<std::vector<TensorEntry>, WeightsError> weights_layout(std::string_view header, std::uint64_t data_size) {
    return out_of_memory_is_an_error([&] { return layout_of(header, data_size); }, out_of_memory);
}

// For F32 and the types without a case in convert_elements this writes nothing and reports
// nothing, so the caller must settle the type beforehand.
void convert_to_floats(ElementType type, const std::byte* in, std::uint64_t count, float* out) {
    convert_elements(type, in, count, out);
}

// Returns the open file together with its checked layout; no tensor data is read yet. The header
// text is dropped on return, as the entries hold their own names and shapes.
Result<OpenWeightsFile, WeightsError> open_weights_file(const std::string& path) {
    return out_of_memory_is_an_error([&]() -> Result<OpenWeightsFile, WeightsError> {
        auto file = open_regular_file(path);
        if (!file.ok()) return fail(file_error(std::move(file).error()));
        OpenWeightsFile weights{std::move(file).value(), 0, {}};
        const std::uint64_t size = weights.file.size();
        std::byte first8[8] = {};
        // A shorter file skips the read, so that length_of_header reports it as too small instead
        // of the read failing first.
        if (size >= 8) {
            if (auto s = weights.file.read_at(0, first8, 8); !s.ok()) return fail(file_error(std::move(s).error()));
        }
        auto n = length_of_header(first8, size);
        if (!n.ok()) return fail(std::move(n).error());
        std::string header(static_cast<std::size_t>(n.value()), '\0');
        if (auto s = weights.file.read_at(8, header.data(), header.size()); !s.ok()) {
            return fail(file_error(std::move(s).error()));
        }
        // Since n is at most size - 8, neither this sum nor the subtraction below can wrap. With
        // 1000 bytes and n = 92, the data starts at 100 and spans 900 bytes.
        weights.data_start = 8 + n.value();
        auto entries = layout_of(header, size - weights.data_start);
        if (!entries.ok()) return fail(std::move(entries).error());
        weights.entries = std::move(entries).value();
        return weights;
    }, out_of_memory);
}

// shape is what the file holds and extents is what the caller expects; the error text names them
// in that sense.
Status<WeightsError> check_take(std::string_view name, ElementType type, std::span<const std::uint64_t> shape,
                                std::span<const std::uint64_t> extents) {
    // With both end iterators given, the number of dimensions is compared as well, so [6] does not
    // match [2, 3] although both hold six elements.
    if (!std::equal(shape.begin(), shape.end(), extents.begin(), extents.end())) {
        return fail(error(WeightsFault::SHAPE_MISMATCH, std::string(name),
                          "expected " + shape_text(extents) + ", found " + shape_text(shape)));
    }
    // Types with the RAW rule are turned away here: a file containing them opens normally, and the
    // error appears only when such a tensor is asked for.
    if (type != ElementType::F32 && info(type).rule != ReadRule::KEEP) {
        return fail(error(WeightsFault::UNCONVERTIBLE_TYPE, std::string(name), std::string(info(type).name)));
    }
    return Ok{};
}

// Writes the whole tensor to out, which must have room for element_count(entry) floats. The entry
// must come from this file's layout and have a type that check_take accepts. After a failed read,
// out may be partly written.
Status<WeightsError> read_floats(const OpenWeightsFile& weights, const TensorEntry& entry, float* out,
                                 std::span<std::byte> staging) {
    std::uint64_t at = weights.data_start + entry.begin;
    const std::uint64_t count = element_count(entry);
    // F32 data is read straight into out without conversion, so staging is not used at all.
    if (entry.type == ElementType::F32) {
        if (auto s = weights.file.read_at(at, out, static_cast<std::size_t>(count) * 4); !s.ok()) {
            return fail(file_error(std::move(s).error()));
        }
        return Ok{};
    }
    const std::uint64_t size = info(entry.type).bits / 8;  // whole bytes: the kept types
    // Rounds down to whole elements, so no element is split between two reads. staging must hold
    // at least one element, because a piece of zero elements would never advance done, and it must
    // be aligned as convert_elements requires. Example: 4096 bytes hold 2048 F16 values, so 5000
    // of them are read as 2048, 2048 and 904.
    const std::uint64_t per_piece = staging.size() / size;
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(per_piece, count - done);
        const auto bytes = static_cast<std::size_t>(n * size);
        if (auto s = weights.file.read_at(at, staging.data(), bytes); !s.ok()) return fail(file_error(std::move(s).error()));
        convert_elements(entry.type, staging.data(), n, out + done);
        // at advances in file bytes while done advances in elements, which also index out.
        at += bytes;
        done += n;
    }
    return Ok{};
}

// A change is reported under the same fault as a failed read, so only the detail text tells the
// two apart.
Status<WeightsError> check_file_unchanged(const OpenWeightsFile& weights) {
    if (auto s = weights.file.check_unchanged(); !s.ok()) return fail(file_error(std::move(s).error()));
    return Ok{};
}
