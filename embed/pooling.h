// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The poolings that make one vector of H from a sequence's hidden states after the last layer,
// as one table that the encoder (which rows its last layer computes, and their reduction) and
// the tests read. A pooling names a prefix of the sequence's positions, the only rows the last
// layer computes as queries (every earlier layer computes every position, for the keys and
// values), and reduces those rows to the vector. A further pooling is one row here plus its
// reduction in pooling.cpp.

#include <cstddef>
#include <cstdint>

enum class Pooling : std::uint8_t { CLS };

struct PoolingRow {
    Pooling pooling;
    const char* name;
    // Positions [0, rows(n)) of a sequence of n >= 1 positions are those the reduction reads;
    // 1 <= rows(n) <= n.
    std::size_t (*rows)(std::size_t n);
    // out [hidden] from those rows, [count, hidden] one after another; out does not overlap them.
    void (*reduce)(const float* rows, std::size_t count, std::size_t hidden, float* out);
};

// CLS: the first position's hidden state as it is.
std::size_t cls_pooling_rows(std::size_t n);
void cls_pooling_reduce(const float* rows, std::size_t count, std::size_t hidden, float* out);

inline constexpr PoolingRow POOLINGS[] = {
    {Pooling::CLS, "cls", cls_pooling_rows, cls_pooling_reduce},
};

// The row of `pooling` (every value of the enum has one).
inline const PoolingRow& pooling_row(Pooling pooling) {
    for (const PoolingRow& row : POOLINGS)
        if (row.pooling == pooling) return row;
    return POOLINGS[0];
}
