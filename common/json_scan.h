// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The JSON reader's scan for the end of a plain run inside a string, eight bytes at a time, and
// its byte-at-a-time twin (the reference the tests and the fuzz target compare it with).

#include <cstddef>

#include "common/swar.h"

namespace json::scan {

// True for the bytes that end a plain run: the quote, the backslash and control characters, and,
// with non_ascii, every byte from 0x80 up (which the reader then checks as UTF-8).
inline bool stops_run(unsigned char b, bool non_ascii) {
    return b == '"' || b == '\\' || b < 0x20 || (non_ascii && b >= 0x80);
}

// Offset of the first byte at or after i in s[0, n) that stops_run, or n.
inline std::size_t run_end_bytewise(const unsigned char* s, std::size_t i, std::size_t n, bool non_ascii) {
    while (i < n && !stops_run(s[i], non_ascii)) ++i;
    return i;
}

// The same as run_end_bytewise, eight bytes at a time.
inline std::size_t run_end(const unsigned char* s, std::size_t i, std::size_t n, bool non_ascii) {
    const std::uint64_t high = non_ascii ? swar::HIGH : 0;
    while (i + 8 <= n) {
        const std::uint64_t v = swar::load(s + i);
        const std::uint64_t stops = swar::bytes_equal(v, '"') | swar::bytes_equal(v, '\\') |
                                    swar::zero_bytes(v & (swar::ONES * 0xE0)) | (v & high);
        if (stops != 0) return i + swar::first_marked(stops);
        i += 8;
    }
    return run_end_bytewise(s, i, n, non_ascii);
}

}  // namespace json::scan
