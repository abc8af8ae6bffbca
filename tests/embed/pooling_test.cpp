// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The pooling table: every row names a prefix of the positions the last layer can compute, and
// the CLS row reduces to the first position's state, bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "embed/pooling.h"
#include "tests/support/test_support.h"

namespace {

// The encoder gathers rows(n) rows of each sequence below the sequence's own first row, so a
// row count outside [1, n] would read or write past the sequence.
TEST(Pooling, EveryRowReadsAPrefixOfAtLeastOnePosition) {
    std::set<std::string> names;
    for (const PoolingRow& row : POOLINGS) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "name given twice";
        EXPECT_EQ(&pooling_row(row.pooling), &row);
        for (const std::size_t n : {1u, 2u, 3u, 31u, 32u, 33u, 511u, 512u}) {
            const std::size_t rows = row.rows(n);
            EXPECT_GE(rows, 1u) << "n " << n;
            EXPECT_LE(rows, n) << "n " << n;
        }
    }
}

TEST(Pooling, ClsIsTheFirstPositionAsItIs) {
    const PoolingRow& cls = pooling_row(Pooling::CLS);
    EXPECT_EQ(cls.rows(1), 1u);
    EXPECT_EQ(cls.rows(512), 1u);
    // Three rows of five values whose patterns differ in every bit position that rounding, a
    // sum or a scale would touch; the first row holds a negative zero, a subnormal and a NaN.
    const std::vector<std::uint32_t> bits = {
        0x80000000, 0x00000001, 0x7FC00001, 0x3F800001, 0xC2F6E979,  // row 0
        0x3F3504F3, 0x3F3504F4, 0xBF800000, 0x00800000, 0x7F7FFFFF,  // row 1
        0x40490FDB, 0xC0490FDB, 0x3EAAAAAB, 0x3E2AAAAB, 0x3DCCCCCD,  // row 2
    };
    std::vector<float> rows;
    for (std::uint32_t b : bits) rows.push_back(std::bit_cast<float>(b));
    for (const std::size_t count : {1u, 3u}) {
        SCOPED_TRACE("rows " + std::to_string(count));
        std::vector<float> out(5, 1.0f);
        cls.reduce(rows.data(), count, 5, out.data());
        EXPECT_TRUE(same_bits(std::span<const float>(rows.data(), 5), out));
    }
}

}  // namespace
