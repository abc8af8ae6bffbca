// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Digits and power of ten of the shortest round-trip form of a finite, non-zero |x|. to_chars in
// scientific form without a precision gives exactly those digits ("d.ddde+pp"); where two
// significands of the shortest length are equally near x, it takes the one with the even last
// digit.
struct ShortestDigits {
    // The shortest form of a double needs at most 17 significant digits, so 20 is enough. The
    // digits are not null-terminated; count gives their length.
    char digits[20];
    int count = 0;
    int exponent = 0;
};

// Splits the to_chars text into digits and exponent: 123.456 is printed as "1.23456e+02", which
// gives digits 123456, count 6 and exponent 2. The magnitude must be finite, because the parse
// relies on finding an 'e'.
ShortestDigits shortest_digits(double magnitude) {
    // The longest text is 23 characters: 17 digits, the point and an exponent such as "e-308".
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
    ShortestDigits d;
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    // p points at 'e': sign, then the exponent's digits.
    ++p;
    const bool negative = *p == '-';
    ++p;
    int e = 0;
    // The exponent has at least two digits, so leading zeros occur: "05" accumulates to 5.
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = negative ? -e : e;
    return d;
}

}  // namespace

// Chooses the layout from the digit count n and the exponent p, and returns the length; no
// terminator is written. The longest result is 24 characters, for instance a sign, 17 digits, the
// point and "e-308", which fits FLOAT_TEXT_CAPACITY.
std::size_t format_float(double x, char* buf) {
    std::size_t len = 0;
    // signbit also sees the sign of negative zero, which x < 0 would miss.
    if (std::signbit(x)) buf[len++] = '-';
    const double magnitude = std::fabs(x);
    // Zero is handled before the digits are taken, since it has no significant digit to place by
    // exponent.
    if (magnitude == 0.0) {
        std::memcpy(buf + len, "0.0", 3);
        return len + 3;
    }
    const ShortestDigits d = shortest_digits(magnitude);
    const int n = d.count;
    const int p = d.exponent;
    if (p >= -5 && p <= 15) {
        // All digits lie left of the point. For 1200 the digits are 12 and p is 3, so p + 1 - n =
        // 2 zeros are added before ".0", giving "1200.0".
        if (n <= p + 1) {
            std::memcpy(buf + len, d.digits, static_cast<std::size_t>(n));
            len += static_cast<std::size_t>(n);
            for (int i = 0; i < p + 1 - n; ++i) buf[len++] = '0';
            buf[len++] = '.';
            buf[len++] = '0';
        } else if (p >= 0) {
            // The point falls inside the digits: for 123.456, p is 2, so three digits go before it
            // and the remaining n - p - 1 = 3 after it.
            std::memcpy(buf + len, d.digits, static_cast<std::size_t>(p + 1));
            len += static_cast<std::size_t>(p + 1);
            buf[len++] = '.';
            std::memcpy(buf + len, d.digits + p + 1, static_cast<std::size_t>(n - p - 1));
            len += static_cast<std::size_t>(n - p - 1);
        } else {
            // The value is below 1: 0.00123 has digits 123 and p = -3, so -p - 1 = 2 zeros stand
            // between the point and the first digit.
            buf[len++] = '0';
            buf[len++] = '.';
            for (int i = 0; i < -p - 1; ++i) buf[len++] = '0';
            std::memcpy(buf + len, d.digits, static_cast<std::size_t>(n));
            len += static_cast<std::size_t>(n);
        }
        return len;
    }
    buf[len++] = d.digits[0];
    // A single digit takes no point, as in "1e+16".
    if (n >= 2) {
        buf[len++] = '.';
        std::memcpy(buf + len, d.digits + 1, static_cast<std::size_t>(n - 1));
        len += static_cast<std::size_t>(n - 1);
    }
    buf[len++] = 'e';
    buf[len++] = p >= 0 ? '+' : '-';
    // The sign is already written, so only the magnitude follows, without padding: "1e-7", not
    // "1e-07". The end bound is counted from the start of buf, not from the current position.
    const auto res = std::to_chars(buf + len, buf + FLOAT_TEXT_CAPACITY, p >= 0 ? p : -p);
    return static_cast<std::size_t>(res.ptr - buf);
}

// Copies unescaped stretches in one write each and interrupts them only for a quote, a backslash
// or a control byte below 0x20. Bytes from 0x80 up pass through unchanged, so UTF-8 sequences stay
// intact; the encoding itself is not checked here.
bool write_json_string(std::string_view text, BufferedWriter& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (!out.put('"')) return false;
    // Start of the stretch not yet written. For a"b, the quote at index 1 first writes a, then its
    // escape, and moves run to 2; the final write adds b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and would wrongly count as
        // control bytes.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        if (i > run && !out.write(text.substr(run, i - run))) return false;
        run = i + 1;
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t esc_len = 2;
        switch (c) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case 8: esc[1] = 'b'; break;
            case 9: esc[1] = 't'; break;
            case 10: esc[1] = 'n'; break;
            case 12: esc[1] = 'f'; break;
            case 13: esc[1] = 'r'; break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = HEX[c >> 4];
                esc[5] = HEX[c & 0xF];
                esc_len = 6;
        }
        if (!out.write(std::string_view(esc, esc_len))) return false;
    }
    if (run < text.size() && !out.write(text.substr(run))) return false;
    return out.put('"');
}

namespace {

// Declared ahead because arrays and objects call it for their elements, which makes the writer
// recursive: the stack depth follows the nesting of the value.
bool write_value(const JsonValue& v, BufferedWriter& out);

// Visitor with one overload for each alternative of JsonValue. Each returns false as soon as a
// write fails, which ends the enclosing arrays and objects too.
struct ValueWriter {
    BufferedWriter& out;
    bool operator()(std::nullptr_t) const { return out.write("null"); }
    bool operator()(bool b) const { return out.write(b ? "true" : "false"); }
    bool operator()(std::uint64_t u) const {
        // The largest unsigned value has 20 digits, so to_chars cannot run out of room.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, u);
        return out.write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }
    bool operator()(std::int64_t i) const {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, i);
        return out.write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }
    bool operator()(double d) const {
        // JSON has no notation for NaN or infinity, and format_float needs a finite value.
        if (!std::isfinite(d)) return out.write("null");
        char buf[FLOAT_TEXT_CAPACITY];
        return out.write(std::string_view(buf, format_float(d, buf)));
    }
    bool operator()(const std::string& s) const { return write_json_string(s, out); }
    bool operator()(const JsonArray& a) const {
        if (!out.put('[')) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i > 0 && !out.put(',')) return false;
            if (!write_value(a[i], out)) return false;
        }
        return out.put(']');
    }
    bool operator()(const JsonObject& o) const {
        if (!out.put('{')) return false;
        bool first = true;
        // The entries are already sorted by key, so writing them in sequence gives the ascending
        // key order without sorting here.
        for (const auto& [key, value] : o.entries()) {
            if (!first && !out.put(',')) return false;
            first = false;
            if (!write_json_string(key, out) || !out.put(':') || !write_value(value, out)) return false;
        }
        return out.put('}');
    }
};

bool write_value(const JsonValue& v, BufferedWriter& out) { return std::visit(ValueWriter{out}, v.value); }

}  // namespace

// Calls the object overload directly, so the response need not be wrapped in a JsonValue first.
bool write_response(const Response& response, BufferedWriter& out) { return ValueWriter{out}(response); }

// Builds no JsonValue tree. The key order is therefore fixed by the literals: "id" must stay
// before "vectors" to match the ascending order write_response gives. An empty span yields
// "vectors":[].
bool write_vectors_response(std::uint64_t id, std::span<const std::array<float, EMBEDDING_DIM>> vectors, BufferedWriter& out) {
    const ValueWriter writer{out};
    if (!out.write("{\"id\":") || !writer(id) || !out.write(",\"vectors\":[")) return false;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (i > 0 && !out.put(',')) return false;
        if (!out.put('[')) return false;
        for (std::size_t j = 0; j < vectors[i].size(); ++j) {
            if (j > 0 && !out.put(',')) return false;
            // The digits are those of the widened double, not the shortest for a float: 0.1f is
            // written as 0.10000000149011612.
            if (!writer(static_cast<double>(vectors[i][j]))) return false;
        }
        if (!out.put(']')) return false;
    }
    return out.write("]}");
}
