// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The ways a product is cut up, against the reference loop bit for bit: rows in several row
// blocks (a long inner index makes the blocks short), the output split into blocks for any number
// of parts, and a product computed by the members of a parallel region.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/kernels/gemm.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"

namespace {

struct Product {
    std::size_t m, n, k;
    std::vector<float> a;       // [m, k]
    std::vector<float> packed;  // B packed from W [n, k]
    std::vector<float> want;    // [m, n]

    Product(std::size_t rows, std::size_t outputs, std::size_t inner, std::uint64_t seed)
        : m(rows), n(outputs), k(inner), a(rows * inner), packed(packed_panel_floats(inner, outputs)),
          want(rows * outputs) {
        TestRng rng(seed);
        for (auto& x : a) x = rng.uniform();
        std::vector<float> w(n * k);
        for (auto& x : w) x = rng.uniform();
        pack_panels_transposed(w.data(), k, n, k, packed.data());
        gemm_reference(a.data(), k, w.data(), 1, k, want.data(), n, m, n, k);
    }
};

class GemmBlocks : public EveryKernelSet {};

// With 4,000 inputs a row block holds a few dozen rows, so 61 rows span several blocks (the last
// one short), each cut into tiles of its own.
TEST_P(GemmBlocks, RowsInSeveralRowBlocks) {
    WorkerPool one(1);
    for (std::size_t m : {25u, 49u, 61u}) {
        SCOPED_TRACE("m " + std::to_string(m));
        const Product p(m, 40, 4000, m);
        std::vector<float> got(m * p.n);
        gemm_packed(set(), one, p.a.data(), p.k, m, p.packed.data(), p.k, p.n, got.data(), p.n);
        ASSERT_TRUE(same_bits(p.want, got));
    }
}

// Blocks of panels (as many panels as parts or more) and blocks of rows (fewer panels): the
// blocks of 1 .. 7 parts together are the whole product.
TEST_P(GemmBlocks, BlocksOfAnyNumberOfPartsMakeTheProduct) {
    for (const Product& p : {Product(13, 200, 70, 1), Product(30, 20, 50, 2)}) {
        for (std::size_t parts = 1; parts <= 7; ++parts) {
            SCOPED_TRACE("n " + std::to_string(p.n) + " parts " + std::to_string(parts));
            std::vector<float> got(p.m * p.n, -1.0f);
            for (std::size_t part = 0; part < parts; ++part)
                gemm_packed_block(set(), part, parts, p.a.data(), p.k, p.m, p.packed.data(), p.k, p.n, got.data(), p.n);
            ASSERT_TRUE(same_bits(p.want, got));
        }
    }
}

// Inside a region each member computes its block; after the barrier every member sees the
// whole product, ready for the next step.
TEST_P(GemmBlocks, MembersOfARegionComputeTheProductTogether) {
    const Product p(33, 300, 384, 3);
    for (std::size_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        WorkerPool pool(threads);
        std::vector<float> got(p.m * p.n, -1.0f);
        std::vector<int> complete(threads, 0);
        pool.run([&](WorkerTeam& team) {
            gemm_packed(set(), team, p.a.data(), p.k, p.m, p.packed.data(), p.k, p.n, got.data(), p.n);
            team.barrier();
            complete[team.index()] = same_bits(p.want, got) ? 1 : 0;
        });
        for (std::size_t t = 0; t < threads; ++t) EXPECT_EQ(complete[t], 1) << "member " << t;
        ASSERT_TRUE(same_bits(p.want, got));
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GemmBlocks);

}  // namespace
