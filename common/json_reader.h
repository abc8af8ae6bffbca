// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// A strict RFC 8259 JSON reader for every JSON text the service reads: request lines,
// config.json, the weights file header and tokenizer.json.
//
// Two layers:
//  - json::Reader, a pull reader: the caller walks the document token by token, reads the
//    values it wants and skips the rest. Skipping is iterative, so values nested to any depth
//    cost no stack. Numbers come back as their exact source text, so each caller applies its own
//    number rules (an unsigned 64-bit id without sign, fraction or exponent; "-0" told apart from
//    "0"; integers of any size under ignored keys).
//  - json::parse_document, a tree built on the reader with a nesting limit, for documents that
//    are read as a whole (tokenizer.json). Objects keep every member in document order,
//    repeated keys included.
//
// The whole input must be UTF-8; a byte sequence that is not is a syntax error. A \u escape that
// leaves a surrogate unpaired is grammatical JSON: it is decoded to the surrogate's three-byte
// form and reported through a flag, so that callers that require Unicode text can refuse it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"

namespace json {

struct ParseError {
    std::string message;  // e.g. "expected `,` or `}`"
    std::size_t offset = 0;
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
    // "<message> at line <line> column <column>"
    std::string describe() const;
};

enum class Kind : std::uint8_t { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };

class Reader {
public:
    explicit Reader(std::string_view document);
    // A document known to be valid UTF-8: its strings are not checked again.
    explicit Reader(utf8::ValidText document);

    // Kind of the next value (whitespace skipped). Fails on a byte that cannot start a value.
    [[nodiscard]] bool peek(Kind& kind);
    [[nodiscard]] bool read_null();
    [[nodiscard]] bool read_bool(bool& value);
    // The number exactly as written; its grammar has been checked.
    [[nodiscard]] bool read_number(std::string_view& text);
    // Decoded string. lone_surrogate (optional) is set when an escape left a surrogate unpaired.
    [[nodiscard]] bool read_string(std::string& out, bool* lone_surrogate = nullptr);
    // Checks a string as read_string does, without decoding it anywhere.
    [[nodiscard]] bool check_string(bool* lone_surrogate = nullptr);
    // A string as read_string gives it: a string without escapes as a view of its bytes in the
    // document, checked but not copied; any other decoded into `storage`, which `view` then shows.
    [[nodiscard]] bool read_string_view(std::string_view& view, std::string& storage, bool* lone_surrogate = nullptr);
    // read_string_view giving the string as valid UTF-8, which it is unless an escape left a
    // surrogate unpaired: then lone_surrogate is set and text is left as it was.
    [[nodiscard]] bool read_text(utf8::ValidText& text, std::string& storage, bool& lone_surrogate);

    // Objects: enter_object() consumes "{"; then while (next_member(key)) { read or skip the
    // value }. next_member returns false at the closing "}" (consumed) or on an error: check
    // failed() after the loop.
    [[nodiscard]] bool enter_object();
    [[nodiscard]] bool next_member(std::string& key, bool* lone_surrogate = nullptr);
    // Arrays: enter_array() consumes "["; then while (next_item()) { read or skip the value }.
    [[nodiscard]] bool enter_array();
    [[nodiscard]] bool next_item();

    // Checks and skips one complete value of any depth without building anything.
    [[nodiscard]] bool skip_value();
    // Succeeds when nothing but whitespace is left.
    [[nodiscard]] bool finish();

    bool failed() const { return failed_; }
    const ParseError& error() const { return error_; }
    std::size_t offset() const { return pos_; }
    // Offset of the opening quote of the key that next_member read last.
    std::size_t key_offset() const { return key_offset_; }
    // Records an error of the caller's (a wrong type, a missing field) at the given offset,
    // unless an error is already recorded. Always returns false.
    bool fail_at(std::size_t offset, std::string message);

private:
    bool skip_whitespace_and_expect_more();
    bool consume_literal(std::string_view word);
    bool scan_number(std::string_view& text);
    bool scan_string(std::string* out, bool* lone_surrogate, std::string_view* plain_view = nullptr,
                     bool* plain = nullptr);
    std::size_t closing_quote(std::size_t from) const;

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::size_t key_offset_ = 0;
    bool known_valid_ = false;
    bool failed_ = false;
    ParseError error_;
    // One entry per open container: 1 while no element has been read yet.
    std::vector<std::uint8_t> first_;
};

struct Member;

struct Value {
    Kind kind = Kind::NUL;
    bool boolean = false;
    bool lone_surrogate = false;  // STRING only
    std::size_t offset = 0;       // offset of the value's first byte in the document
    std::string text;             // STRING: decoded text; NUMBER: the number as written
    std::vector<Value> items;     // ARRAY
    std::vector<Member> members;  // OBJECT, in document order, repeated keys kept
    // Non-zero for an array or object that parse_document checked but left unbuilt (see there):
    // the value is the document's bytes [offset, unbuilt_end); items and members are empty.
    std::size_t unbuilt_end = 0;

    // The value of the last member with this key, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    std::size_t key_offset = 0;
    Value value;
};

// Parses a whole document: one value and nothing after it but whitespace. More than max_depth
// levels of nested arrays and objects is an error.
[[nodiscard]] Result<Value, ParseError> parse_document(std::string_view document, std::size_t max_depth);

// The same, except that an array or object that is the value of an object member whose key
// path (the keys of the members from the root down to it; array levels add nothing)
// `leave_unbuilt` accepts is only checked and left unbuilt (Value::unbuilt_end). Meant for a
// large value its reader reads straight from the document bytes. The check is the build
// without the storing, nesting limit included: a document fails here exactly where, and with
// the error, it fails without the filter, so no caller needs the whole tree to word an error.
using KeyPathFilter = bool (*)(std::span<const std::string_view> key_path);
[[nodiscard]] Result<Value, ParseError> parse_document(std::string_view document, std::size_t max_depth,
                                                       KeyPathFilter leave_unbuilt);

// Line and column of a byte offset, for errors found after parsing (a wrong type at a value).
ParseError error_at(std::string_view document, std::size_t offset, std::string message);

// Number rules, applied to the text of read_number / Value::text.
// Unsigned integer: digits only, value at most 2^64 - 1.
[[nodiscard]] bool to_u64(std::string_view number, std::uint64_t& out);
// Unsigned integer at most 2^32 - 1.
[[nodiscard]] bool to_u32(std::string_view number, std::uint32_t& out);
// Any number within the range of a 64-bit float (an overflow to infinity fails).
[[nodiscard]] bool to_f64(std::string_view number, double& out);

}  // namespace json
