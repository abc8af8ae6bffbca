// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/json_reader.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/json_scan.h"
#include "common/page_memory.h"
#include "common/utf8.h"

namespace json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of each hexadecimal digit byte; -1 for every other byte.
constexpr std::array<std::int8_t, 256> make_hex_values() {
    std::array<std::int8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        t[static_cast<std::size_t>(b)] = b >= '0' && b <= '9'   ? static_cast<std::int8_t>(b - '0')
                                         : b >= 'a' && b <= 'f' ? static_cast<std::int8_t>(b - 'a' + 10)
                                         : b >= 'A' && b <= 'F' ? static_cast<std::int8_t>(b - 'A' + 10)
                                                                : std::int8_t{-1};
    }
    return t;
}
constexpr std::array<std::int8_t, 256> HEX_VALUES = make_hex_values();

// What each one-letter escape stands for (\" \\ \/ \b \f \n \r \t); 0 for every other byte.
constexpr std::array<char, 256> make_simple_escapes() {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}
constexpr std::array<char, 256> SIMPLE_ESCAPES = make_simple_escapes();

int hex_value(char c) { return HEX_VALUES[static_cast<unsigned char>(c)]; }

}  // namespace

std::string ParseError::describe() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ParseError error_at(std::string_view document, std::size_t offset, std::string message) {
    ParseError e;
    e.message = std::move(message);
    e.offset = offset;
    const std::size_t end = offset < document.size() ? offset : document.size();
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (document[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = end - line_start + 1;
    return e;
}

Reader::Reader(std::string_view document) : doc_(document) {}

Reader::Reader(utf8::ValidText document) : doc_(document.view()), known_valid_(true) {}

bool Reader::fail_at(std::size_t offset, std::string message) {
    if (!failed_) {
        failed_ = true;
        error_ = error_at(doc_, offset, std::move(message));
    }
    return false;
}

bool Reader::skip_whitespace_and_expect_more() {
    if (failed_) return false;
    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing a value");
    return true;
}

bool Reader::peek(Kind& kind) {
    if (!skip_whitespace_and_expect_more()) return false;
    switch (doc_[pos_]) {
        case 'n': kind = Kind::NUL; return true;
        case 't':
        case 'f': kind = Kind::BOOLEAN; return true;
        case '"': kind = Kind::STRING; return true;
        case '[': kind = Kind::ARRAY; return true;
        case '{': kind = Kind::OBJECT; return true;
        default:
            if (doc_[pos_] == '-' || is_digit(doc_[pos_])) {
                kind = Kind::NUMBER;
                return true;
            }
            return fail_at(pos_, "expected value");
    }
}

bool Reader::consume_literal(std::string_view word) {
    if (doc_.substr(pos_, word.size()) != word) return fail_at(pos_, "expected value");
    pos_ += word.size();
    return true;
}

bool Reader::read_null() {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != 'n') return fail_at(pos_, "invalid type: expected null");
    return consume_literal("null");
}

bool Reader::read_bool(bool& value) {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] == 't') {
        value = true;
        return consume_literal("true");
    }
    if (doc_[pos_] == 'f') {
        value = false;
        return consume_literal("false");
    }
    return fail_at(pos_, "invalid type: expected a boolean");
}

bool Reader::read_number(std::string_view& text) {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '-' && !is_digit(doc_[pos_])) return fail_at(pos_, "invalid type: expected a number");
    return scan_number(text);
}

bool Reader::scan_number(std::string_view& text) {
    // number = [ "-" ] int [ frac ] [ exp ]; int = "0" / digit1-9 *digit
    const std::size_t start = pos_;
    const std::size_t n = doc_.size();
    if (doc_[pos_] == '-') ++pos_;
    if (pos_ >= n || !is_digit(doc_[pos_])) return fail_at(pos_, "invalid number");
    if (doc_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(doc_[pos_])) return fail_at(pos_, "invalid number");
    } else {
        while (pos_ < n && is_digit(doc_[pos_])) ++pos_;
    }
    if (pos_ < n && doc_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n || !is_digit(doc_[pos_])) return fail_at(pos_, "invalid number");
        while (pos_ < n && is_digit(doc_[pos_])) ++pos_;
    }
    if (pos_ < n && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(doc_[pos_])) return fail_at(pos_, "invalid number");
        while (pos_ < n && is_digit(doc_[pos_])) ++pos_;
    }
    text = doc_.substr(start, pos_ - start);
    return true;
}

bool Reader::read_string(std::string& out, bool* lone_surrogate) {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '"') return fail_at(pos_, "invalid type: expected a string");
    out.clear();
    return scan_string(&out, lone_surrogate);
}

bool Reader::check_string(bool* lone_surrogate) {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '"') return fail_at(pos_, "invalid type: expected a string");
    return scan_string(nullptr, lone_surrogate);
}

bool Reader::read_string_view(std::string_view& view, std::string& storage, bool* lone_surrogate) {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '"') return fail_at(pos_, "invalid type: expected a string");
    storage.clear();
    bool plain = false;
    if (!scan_string(&storage, lone_surrogate, &view, &plain)) return false;
    if (!plain) view = storage;
    return true;
}

bool Reader::read_text(utf8::ValidText& text, std::string& storage, bool& lone_surrogate) {
    std::string_view view;
    if (!read_string_view(view, storage, &lone_surrogate)) return false;
    // Checked as UTF-8 while scanned (or known valid with the document), and decoded escapes
    // are valid UTF-8 but for an unpaired surrogate.
    if (!lone_surrogate) text = utf8::ValidText(view);
    return true;
}

// Offset of the first quote at or after `from` (inside a string) that no backslash escapes, that
// is, one after an even run of backslashes; the document's end when there is none. Only a size
// for reserving: a string with a bad escape fails while it is scanned.
std::size_t Reader::closing_quote(std::size_t from) const {
    const char* const base = doc_.data();
    const std::size_t n = doc_.size();
    while (from < n) {
        const auto* quote = static_cast<const char*>(std::memchr(base + from, '"', n - from));
        if (quote == nullptr) break;
        const auto q = static_cast<std::size_t>(quote - base);
        std::size_t backslashes = 0;
        while (backslashes < q && base[q - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return q;
        from = q + 1;
    }
    return n;
}

// Scans the string starting at the opening quote at pos_. With out == nullptr the string is only
// checked. Plain runs are appended as whole slices. With plain_view, a string without escapes is
// not copied: *plain_view shows its bytes in the document and *plain is set; out is then only
// written from the first escape on.
bool Reader::scan_string(std::string* out, bool* lone_surrogate, std::string_view* plain_view, bool* plain) {
    if (lone_surrogate) *lone_surrogate = false;
    const auto* s = reinterpret_cast<const unsigned char*>(doc_.data());
    const std::size_t n = doc_.size();
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    bool deferred = plain_view != nullptr;
    // Decoded escapes and short runs between them gather here and go to out in blocks, so that
    // a text made of escapes costs a few stores per escape rather than an append each.
    char pending[512];
    std::size_t held = 0;
    const auto flush = [&] {
        if (held > 0) out->append(pending, held);
        held = 0;
    };
    for (;;) {
        // A run of plain bytes and valid UTF-8 sequences. In a document known to be valid UTF-8
        // only the quote, the backslash and control bytes end it.
        const std::size_t run = i;
        while (i < n && s[i] != '\\') {
            i = scan::run_end(s, i, n, !known_valid_);
            if (i >= n || s[i] < 0x80) break;
            const std::size_t len = utf8::sequence_length(s + i, n - i);
            if (len == 0) return fail_at(i, "invalid UTF-8");
            i += len;
        }
        if (out && !deferred && i > run) {
            const std::size_t len = i - run;
            if (held + len > sizeof pending - 4) {
                flush();
                if (len > sizeof pending - 4) {
                    out->append(doc_.data() + run, len);
                } else {
                    std::memcpy(pending, doc_.data() + run, len);
                    held = len;
                }
            } else {
                std::memcpy(pending + held, doc_.data() + run, len);
                held += len;
            }
        }
        if (i >= n) {
            pos_ = i;
            return fail_at(i, "EOF while parsing a string");
        }
        const unsigned char c = s[i];
        if (c == '"') {
            pos_ = i + 1;
            if (deferred) {
                *plain_view = doc_.substr(start, i - start);
                *plain = true;
            } else if (out) {
                flush();
            }
            return true;
        }
        if (c < 0x20) return fail_at(i, "control character (\\u0000-\\u001F) found while parsing a string");
        if (deferred) {
            // The first escape: the text is decoded from here on, after the bytes before it.
            // Decoding never lengthens, so the bytes up to the closing quote bound the text:
            // reserved at once, a long text is neither copied nor faulted in again as it grows.
            deferred = false;
            if (out) {
                out->reserve(closing_quote(i) - start);
                page_memory::advise_huge_pages(out->data(), out->capacity());
                out->append(doc_.data() + start, i - start);
            }
        }
        // Backslash escape; at least 4 bytes of room are left in pending here.
        if (out && held > sizeof pending - 4) flush();
        if (i + 1 >= n) return fail_at(i + 1, "EOF while parsing a string");
        const char e = doc_[i + 1];
        const char simple = SIMPLE_ESCAPES[static_cast<unsigned char>(e)];
        if (simple == 0 && e != 'u') return fail_at(i + 1, "invalid escape");
        if (simple) {
            if (out) pending[held++] = simple;
            i += 2;
            continue;
        }
        auto read_hex4 = [&](std::size_t at, std::uint32_t& cp) {
            if (at + 4 > n) return false;
            const int h0 = hex_value(doc_[at]);
            const int h1 = hex_value(doc_[at + 1]);
            const int h2 = hex_value(doc_[at + 2]);
            const int h3 = hex_value(doc_[at + 3]);
            if ((h0 | h1 | h2 | h3) < 0) return false;
            cp = static_cast<std::uint32_t>((h0 << 12) | (h1 << 8) | (h2 << 4) | h3);
            return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(i + 2, cp)) return fail_at(i + 2, "invalid escape");
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (i + 1 < n && doc_[i] == '\\' && doc_[i + 1] == 'u' && read_hex4(i + 2, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else if (lone_surrogate) {
                *lone_surrogate = true;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (lone_surrogate) *lone_surrogate = true;
        }
        if (out) held += utf8::encode(static_cast<char32_t>(cp), pending + held);
    }
}

bool Reader::enter_object() {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '{') return fail_at(pos_, "invalid type: expected an object");
    ++pos_;
    first_.push_back(1);
    return true;
}

bool Reader::next_member(std::string& key, bool* lone_surrogate) {
    if (failed_) return false;
    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing an object");
    if (doc_[pos_] == '}') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = 0;
    } else {
        if (doc_[pos_] != ',') return fail_at(pos_, "expected `,` or `}`");
        ++pos_;
        while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
        if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing an object");
    }
    if (doc_[pos_] != '"') return fail_at(pos_, "key must be a string");
    key.clear();
    key_offset_ = pos_;
    if (!scan_string(&key, lone_surrogate)) return false;
    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing an object");
    if (doc_[pos_] != ':') return fail_at(pos_, "expected `:`");
    ++pos_;
    return true;
}

bool Reader::enter_array() {
    if (!skip_whitespace_and_expect_more()) return false;
    if (doc_[pos_] != '[') return fail_at(pos_, "invalid type: expected an array");
    ++pos_;
    first_.push_back(1);
    return true;
}

bool Reader::next_item() {
    if (failed_) return false;
    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing a list");
    if (doc_[pos_] == ']') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = 0;
        return true;
    }
    if (doc_[pos_] != ',') return fail_at(pos_, "expected `,` or `]`");
    ++pos_;
    // The value after the comma is checked by whoever reads it; a "]" there is not a value.
    return true;
}

bool Reader::skip_value() {
    // Iterative: a stack of the open containers, one bit each (set for an object), so that the
    // stack of a value nested to any depth takes at most an eighth of the bytes that opened it.
    // (A byte or more per level made 100 MiB of unclosed "[" under an ignored key peak at three
    // times the line.) Vector growth can throw: caught below, like every other failure here.
    std::vector<std::uint64_t> open_objects;
    std::size_t depth = 0;
    const auto open_is_object = [&]() { return ((open_objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1u) != 0; };
    for (;;) {
        // Here a value is expected.
        if (!skip_whitespace_and_expect_more()) return false;
        const char c = doc_[pos_];
        if (c == '{' || c == '[') {
            ++pos_;
            while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
            if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing a value");
            if (doc_[pos_] == (c == '{' ? '}' : ']')) {
                ++pos_;  // empty container: a complete value
            } else {
                if (depth % 64 == 0) {
                    try {
                        open_objects.push_back(0);
                    } catch (const std::bad_alloc&) {
                        return fail_at(pos_, "out of memory");
                    }
                }
                const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
                if (c == '{') {
                    open_objects[depth / 64] |= bit;
                } else {
                    open_objects[depth / 64] &= ~bit;
                }
                ++depth;
                if (c == '{') {
                    if (doc_[pos_] != '"') return fail_at(pos_, "key must be a string");
                    if (!scan_string(nullptr, nullptr)) return false;
                    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
                    if (pos_ >= doc_.size() || doc_[pos_] != ':') return fail_at(pos_, "expected `:`");
                    ++pos_;
                }
                continue;
            }
        } else if (c == '"') {
            if (!scan_string(nullptr, nullptr)) return false;
        } else if (c == 't') {
            if (!consume_literal("true")) return false;
        } else if (c == 'f') {
            if (!consume_literal("false")) return false;
        } else if (c == 'n') {
            if (!consume_literal("null")) return false;
        } else if (c == '-' || is_digit(c)) {
            std::string_view ignored;
            if (!scan_number(ignored)) return false;
        } else {
            return fail_at(pos_, "expected value");
        }
        // A value is complete: close containers until one wants another element.
        for (;;) {
            if (depth == 0) return true;
            while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
            if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing a value");
            const char closer = open_is_object() ? '}' : ']';
            if (doc_[pos_] == closer) {
                ++pos_;
                --depth;
                continue;
            }
            if (doc_[pos_] != ',') {
                return fail_at(pos_, open_is_object() ? "expected `,` or `}`" : "expected `,` or `]`");
            }
            ++pos_;
            if (open_is_object()) {
                while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
                if (pos_ >= doc_.size()) return fail_at(pos_, "EOF while parsing an object");
                if (doc_[pos_] != '"') return fail_at(pos_, "key must be a string");
                if (!scan_string(nullptr, nullptr)) return false;
                while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
                if (pos_ >= doc_.size() || doc_[pos_] != ':') return fail_at(pos_, "expected `:`");
                ++pos_;
            }
            break;
        }
    }
}

bool Reader::finish() {
    if (failed_) return false;
    while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
    if (pos_ != doc_.size()) return fail_at(pos_, "trailing characters");
    return true;
}

const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

namespace {

// The members to leave unbuilt, and the key path down to the value being built.
struct Unbuilt {
    KeyPathFilter accepts = nullptr;
    std::vector<std::string_view> key_path;
};

// Reads one value into v, or, with v == nullptr, only checks it: both take the same reader
// calls in the same order, so a value checked without being built fails (or not) exactly where
// and as building it would, the nesting limit included.
bool build_value(Reader& r, Value* v, std::size_t depth, std::size_t max_depth, Unbuilt* unbuilt) {
    Kind kind{};
    if (!r.peek(kind)) return false;
    const std::size_t offset = r.offset();
    if (v) {
        v->kind = kind;
        v->offset = offset;
    }
    switch (kind) {
        case Kind::NUL: return r.read_null();
        case Kind::BOOLEAN: {
            bool b = false;
            if (!r.read_bool(b)) return false;
            if (v) v->boolean = b;
            return true;
        }
        case Kind::NUMBER: {
            std::string_view text;
            if (!r.read_number(text)) return false;
            if (v) v->text.assign(text);
            return true;
        }
        case Kind::STRING: return v ? r.read_string(v->text, &v->lone_surrogate) : r.check_string();
        case Kind::ARRAY: {
            if (depth >= max_depth) return r.fail_at(offset, "recursion limit exceeded");
            if (!r.enter_array()) return false;
            while (r.next_item()) {
                Value* item = nullptr;
                if (v) item = &v->items.emplace_back();
                if (!build_value(r, item, depth + 1, max_depth, unbuilt)) return false;
            }
            return !r.failed();
        }
        case Kind::OBJECT: {
            if (depth >= max_depth) return r.fail_at(offset, "recursion limit exceeded");
            if (!r.enter_object()) return false;
            std::string key;
            for (;;) {
                if (!r.next_member(key)) break;
                if (!v) {
                    if (!build_value(r, nullptr, depth + 1, max_depth, nullptr)) return false;
                    continue;
                }
                Member m;
                m.key = std::move(key);
                // The key's offset is where its opening quote stands.
                m.key_offset = r.key_offset();
                v->members.push_back(std::move(m));
                Value& value = v->members.back().value;
                if (!unbuilt) {
                    if (!build_value(r, &value, depth + 1, max_depth, nullptr)) return false;
                    continue;
                }
                // The members vector does not grow while this member's value is read, so the
                // view of its key stays valid.
                unbuilt->key_path.push_back(v->members.back().key);
                Kind member_kind{};
                if (!r.peek(member_kind)) return false;
                const bool container = member_kind == Kind::ARRAY || member_kind == Kind::OBJECT;
                if (container && unbuilt->accepts(unbuilt->key_path)) {
                    value.kind = member_kind;
                    value.offset = r.offset();
                    if (!build_value(r, nullptr, depth + 1, max_depth, nullptr)) return false;
                    value.unbuilt_end = r.offset();
                } else if (!build_value(r, &value, depth + 1, max_depth, unbuilt)) {
                    return false;
                }
                unbuilt->key_path.pop_back();
            }
            return !r.failed();
        }
    }
    return false;
}

}  // namespace

namespace {

Result<Value, ParseError> parse_with(std::string_view document, std::size_t max_depth, Unbuilt* unbuilt) {
    Reader r(document);
    Value root;
    try {
        if (!build_value(r, &root, 0, max_depth, unbuilt) || !r.finish()) return fail(r.error());
    } catch (const std::bad_alloc&) {
        return fail(error_at(document, r.offset(), "out of memory"));
    }
    return root;
}

}  // namespace

Result<Value, ParseError> parse_document(std::string_view document, std::size_t max_depth) {
    return parse_with(document, max_depth, nullptr);
}

Result<Value, ParseError> parse_document(std::string_view document, std::size_t max_depth,
                                         KeyPathFilter leave_unbuilt) {
    Unbuilt unbuilt{leave_unbuilt, {}};
    return parse_with(document, max_depth, &unbuilt);
}

bool to_u64(std::string_view number, std::uint64_t& out) {
    if (number.empty()) return false;
    for (char c : number) {
        if (!is_digit(c)) return false;
    }
    if (number.size() > 1 && number[0] == '0') return false;
    const auto* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool to_u32(std::string_view number, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!to_u64(number, wide) || wide > 0xFFFFFFFFULL) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool to_f64(std::string_view number, double& out) {
    const auto* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, out, std::chars_format::general);
    if (ptr != end || number.empty() || number[0] == '+') return false;
    if (ec == std::errc()) return true;
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range: an overflow fails; an underflow reads as the nearest value (zero or a
    // subnormal), as strtod gives it.
    const std::string copy(number);
    errno = 0;
    const double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
}

}  // namespace json
