// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Eight bytes at a time in a 64-bit word: the byte tests the scanners of strings and whitespace
// share. A mask has 0x80 in each byte that passes a test and 0 in the others.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace swar {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGH = 0x8080808080808080ULL;

// The eight bytes at s (no alignment needed).
inline std::uint64_t load(const unsigned char* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
}

// The bytes of v that are zero (exact: no borrow crosses bytes).
inline std::uint64_t zero_bytes(std::uint64_t v) {
    constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((v & LOW7) + LOW7) | v | LOW7);
}

// The bytes of v equal to b.
inline std::uint64_t bytes_equal(std::uint64_t v, unsigned char b) { return zero_bytes(v ^ (ONES * b)); }

// Index (0 to 7, in memory order) of the first byte marked in a non-zero mask.
inline std::size_t first_marked(std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
    }
}

}  // namespace swar
