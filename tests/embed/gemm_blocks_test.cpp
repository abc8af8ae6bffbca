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
#include "tests/embed/gemm_configs.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"
#include "tools/kernel_testing.h"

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
        pack_panels(w.data(), 1, k, k, n, packed.data());
        gemm_reference(a.data(), k, w.data(), 1, k, want.data(), n, m, n, k);
    }
};

class GemmBlocks : public EveryKernelSet {
protected:
    // The projection configuration of the set's row for this CPU.
    const GemmConfig& projection() const { return gemm_config_row(set()).configs.projection; }
};

// With 4,000 inputs a row block holds a few dozen rows, so 61 rows span several blocks (the last
// one short), each cut into tiles of its own; with the inner index blocked, every row block
// goes through every k block. Every configuration.
TEST_P(GemmBlocks, RowsInSeveralRowBlocks) {
    const auto configs = gemm_configs_to_test(set());
    for (std::size_t m : {25u, 49u, 61u}) {
        SCOPED_TRACE("m " + std::to_string(m));
        const Product p(m, 40, 4000, m);
        for (const NamedGemmConfig& config : configs) {
            std::vector<float> got(m * p.n);
            gemm_packed_block(set(), config.config, 0, 1, p.a.data(), p.k, m, p.packed.data(), p.k, p.n, got.data(),
                              p.n);
            ASSERT_TRUE(same_bits(p.want, got)) << config.name;
        }
    }
}

// The plan a configuration gives: the inner index whole or in blocks of nearly equal depth
// (from the config, or from the share of L1 a tile's slab and rows may take), and row blocks of
// whole tiles whose part of A fits the share of L2.
TEST(GemmPlan, BlocksFollowTheConfigAndTheCaches) {
    const CpuCaches caches{48 * 1024, 1024 * 1024};
    struct Case {
        const char* name;
        GemmConfig config;
        std::size_t k, lanes, want_kc, want_block_rows;
    };
    const Case cases[] = {
        {"whole inner index", {{12, 2}, true, 0, 50, 37}, 384, 16, 384, 252},  // 387,973 B / 1,536 B = 252.6
        {"k blocks of at most 256", {{12, 2}, true, 256, 50, 37}, 384, 16, 192, 504},  // 192 + 192
        {"k shorter than the block", {{6, 4}, false, 256, 50, 37}, 100, 16, 100, 966},
        // (64 + 6) * 4 = 280 bytes per p; 24,576 / 280 = 87, so 1,536 in 18 blocks of 86 (85.3 up).
        {"k blocks from L1", {{6, 4}, true, KC_FROM_L1, 50, 37}, 1536, 16, 86, 1122},
        {"a row block is at least one tile", {{8, 3}, true, 0, 50, 1}, 4000, 16, 4000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GemmPlan plan = gemm_plan(c.config, caches, c.k, c.lanes);
        EXPECT_EQ(plan.kc, c.want_kc);
        EXPECT_EQ(plan.block_rows, c.want_block_rows);
        EXPECT_EQ(plan.block_rows % c.config.tile.rows, 0u);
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
                gemm_packed_block(set(), projection(), part, parts, p.a.data(), p.k, p.m, p.packed.data(), p.k, p.n, got.data(), p.n);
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
            // As the encoder's steps do: each member its block, then the barrier.
            gemm_packed_block(set(), projection(), team.index(), gemm_parts(p.m, p.n, p.k, team.size()), p.a.data(), p.k, p.m,
                              p.packed.data(), p.k, p.n, got.data(), p.n);
            team.barrier();
            complete[team.index()] = same_bits(p.want, got) ? 1 : 0;
        });
        for (std::size_t t = 0; t < threads; ++t) EXPECT_EQ(complete[t], 1) << "member " << t;
        ASSERT_TRUE(same_bits(p.want, got));
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GemmBlocks);

}  // namespace
