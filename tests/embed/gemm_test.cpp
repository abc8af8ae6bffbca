// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Every kernel set, with every configuration of the table and every tile shape it offers (with
// and without a blocked inner index), against the reference loop, bit for bit, on shapes that
// hit every edge of the blocking: row tiles of 1 to 14 rows, tiles of 8 to 64 columns across
// panels of 32 (vectors of 8 and 16), and inner lengths from 1 to 769. Row blocks, which need a
// long inner index, are in gemm_blocks_test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "tests/embed/gemm_configs.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"
#include "tools/kernel_testing.h"

namespace {

// Values in [-1, 1) with a sprinkling of zeros of both signs, subnormals and large values, so
// signed-zero sums, gradual underflow and overflow to infinity all occur somewhere.
std::vector<float> test_values(std::size_t count, std::uint64_t seed) {
    TestRng rng(seed);
    std::vector<float> v(count);
    for (auto& x : v) {
        const std::uint64_t pick = rng.next() % 64;
        if (pick == 0) x = 0.0f;
        else if (pick == 1) x = -0.0f;
        else if (pick == 2) x = rng.uniform() * 1e-38f;
        else if (pick == 3) x = rng.uniform() * 3e38f;
        else x = rng.uniform();
    }
    return v;
}

struct Shape {
    std::size_t m, n, k;
};

std::vector<Shape> edge_shapes() {
    const std::size_t ms[] = {1, 2, 5, 6, 7, 11, 12, 13, 25};
    const std::size_t ns[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 65};
    const std::size_t ks[] = {1, 2, 7, 16, 17, 383, 384, 385, 769};
    std::vector<Shape> shapes;
    for (std::size_t m : ms)
        for (std::size_t n : ns)
            for (std::size_t k : ks) shapes.push_back({m, n, k});
    return shapes;
}

class GemmVariants : public EveryKernelSet {};

// Both packings (from W [n, k] and from B [k, n]), the whole product and its two blocks (as two
// members of a region compute it), every configuration, against the loop; and the two blocks
// with a bias, against the loop's C plus the bias (each sum rounded on its own), which a blocked
// inner index must add once, after its last block.
TEST_P(GemmVariants, MatchesReferenceOnEdgeShapes) {
    const auto configs = gemm_configs_to_test(set());
    for (const Shape& s : edge_shapes()) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
        const std::size_t lda = s.k + 3;  // rows not contiguous: the kernels must honour lda
        const auto a = test_values(s.m * lda, s.m * 1000003 + s.n * 1009 + s.k);
        const auto w = test_values(s.n * s.k, s.k * 7919 + s.n);  // W [n, k]
        std::vector<float> want(s.m * s.n);
        gemm_reference(a.data(), lda, w.data(), 1, s.k, want.data(), s.n, s.m, s.n, s.k);
        const auto bias = test_values(s.n, s.n * 31 + s.k);
        std::vector<float> want_biased(want.size());
        for (std::size_t i = 0; i < s.m; ++i)
            for (std::size_t j = 0; j < s.n; ++j) want_biased[i * s.n + j] = want[i * s.n + j] + bias[j];

        std::vector<float> packed(packed_panel_floats(s.k, s.n));
        pack_panels(w.data(), 1, s.k, s.k, s.n, packed.data());
        // The same B given directly as [k, n] packs to the same panels.
        std::vector<float> b(s.k * s.n);
        for (std::size_t p = 0; p < s.k; ++p)
            for (std::size_t j = 0; j < s.n; ++j) b[p * s.n + j] = w[j * s.k + p];
        std::vector<float> packed_direct(packed.size());
        pack_panels(b.data(), s.n, 1, s.k, s.n, packed_direct.data());
        ASSERT_TRUE(same_bits(packed, packed_direct));

        for (const NamedGemmConfig& config : configs) {
            const struct {
                std::size_t parts;
                bool biased;
            } runs[] = {{1, false}, {2, false}, {2, true}};
            for (const auto [parts, biased] : runs) {
                const std::size_t ldc = s.n + 5;
                std::vector<float> got(s.m * ldc, 12345.0f);
                for (std::size_t part = 0; part < parts; ++part)
                    gemm_packed_block(set(), config.config, part, parts, a.data(), lda, s.m, packed.data(), s.k, s.n,
                                      got.data(), ldc, biased ? bias.data() : nullptr);
                std::vector<float> dense(s.m * s.n);
                for (std::size_t i = 0; i < s.m; ++i) {
                    for (std::size_t j = 0; j < s.n; ++j) dense[i * s.n + j] = got[i * ldc + j];
                    // Nothing past column n of a row is touched.
                    for (std::size_t j = s.n; j < ldc; ++j) ASSERT_EQ(got[i * ldc + j], 12345.0f);
                }
                ASSERT_TRUE(same_bits(biased ? want_biased : want, dense))
                    << set().name << " " << config.name << " parts " << parts << (biased ? " with a bias" : "");
            }
        }
    }
}

// The row chosen for the set is one of the table's rows for that set, and its configurations
// are the ones the products of an encoder start from.
TEST_P(GemmVariants, SelectedConfigurationIsARowOfTheTable) {
    const GemmConfigTable table = gemm_config_table();
    const GemmConfigRow& chosen = gemm_config_row(set());
    bool found = false;
    for (std::size_t r = 0; r < table.count; ++r) found = found || &table.rows[r] == &chosen;
    EXPECT_TRUE(found);
    EXPECT_STREQ(chosen.kernel_set, set().name);
    for (GemmUse use : GEMM_USES) {
        std::vector<GemmChoice> candidates;
        ASSERT_TRUE(gemm_candidates(set(), use, chosen.configs[use], 384, candidates));
        const GemmConfig& seed = candidates.front().config;
        EXPECT_EQ(seed.tile.rows, chosen.configs[use].tile.rows);
        EXPECT_EQ(seed.tile.vectors, chosen.configs[use].tile.vectors);
    }
}

// Every row of the table runs on its kernel set: the set is instantiated for every tile the row
// names (a row naming another tile would stop the first encoder prepared on that CPU), every
// kernel set built here has a default row, and the row names are the same across kernel sets
// (EMBED_GEMM_CONFIG names a microarchitecture, not a set).
TEST(GemmConfigTable, EveryRowRunsOnItsKernelSet) {
    const GemmConfigTable table = gemm_config_table();
    const KernelSetList known = known_kernels();
    for (std::size_t r = 0; r < table.count; ++r) {
        const GemmConfigRow& row = table.rows[r];
        const KernelSet* set = nullptr;
        for (std::size_t s = 0; s < known.count; ++s)
            if (std::string(known.sets[s]->name) == row.kernel_set) set = known.sets[s];
        if (set == nullptr) continue;  // a set of another architecture
        for (GemmUse use : GEMM_USES) {
            GemmChoice choice{};
            EXPECT_TRUE(gemm_choice(*set, row.configs[use], choice))
                << row.name << " " << row.kernel_set << " " << gemm_use_name(use);
        }
    }
    for (std::size_t s = 0; s < known.count; ++s)
        EXPECT_NE(gemm_config_row_named("default", *known.sets[s]), nullptr) << known.sets[s]->name;
}

// A tile the set is not instantiated for does not resolve (nothing falls back to another).
TEST_P(GemmVariants, UninstantiatedTileDoesNotResolve) {
    GemmChoice choice{};
    EXPECT_FALSE(gemm_choice(set(), GemmConfig{{13, 7}, true, 0, 50, 37}, choice));
    const GemmTileList tiles = set().gemm_tiles();
    for (std::size_t t = 0; t < tiles.count; ++t) {
        ASSERT_TRUE(gemm_choice(set(), GemmConfig{tiles.shapes[t], true, 0, 50, 37}, choice));
        EXPECT_EQ(choice.run, tiles.runs[t]);
    }
}

// EMBED_GEMM_CONFIG, when set, names a row of the table: a test run asked for an unknown row
// refuses rather than testing the CPU's own row under another name.
TEST(GemmConfigTable, RequestedRowIsKnown) {
    EXPECT_TRUE(gemm_config_request_known()) << "EMBED_GEMM_CONFIG=" << gemm_config_requested()
                                             << " names no row of the table";
}

// The reference is the ordered chain itself: spelled out for one element, with values whose
// sum depends on the order and on the single rounding of each fused step.
TEST(GemmReference, IsTheOrderedFusedChain) {
    const float a[3] = {1.0f, 1e-8f, -1.0f};
    const float b[3] = {1.0f, 1.0f, 1.0f};
    float c = 99.0f;
    gemm_reference(a, 3, b, 1, 1, &c, 1, 1, 1, 3);
    // ((0 + 1) + 1e-8) rounds to 1, then 1 - 1 = 0; any other order keeps 1e-8.
    EXPECT_TRUE(same_bits(0.0f, c));
    // Fused and in order: -1, then fma(1+2^-12, 1+2^-12, -1) = 2^-11 + 2^-24 exactly. Unfused,
    // or in the other order, the product first rounds to 1 + 2^-11 and 2^-24 is lost.
    const float x[2] = {-1.0f, 1.0f + 0x1p-12f};
    const float y[2] = {1.0f, 1.0f + 0x1p-12f};
    gemm_reference(x, 2, y, 1, 1, &c, 1, 1, 1, 2);
    EXPECT_TRUE(same_bits(0x1p-11f + 0x1p-24f, c));
}

// An empty inner index gives +0.0 everywhere.
TEST_P(GemmVariants, EmptyInnerIndexGivesPositiveZero) {
    for (const NamedGemmConfig& config : gemm_configs_to_test(set())) {
        std::vector<float> c(3 * 40, -1.0f);
        std::vector<float> packed(packed_panel_floats(0, 40) + 1);
        const float a = 0.0f;
        gemm_packed_block(set(), config.config, 0, 1, &a, 0, 3, packed.data(), 0, 40, c.data(), 40);
        EXPECT_TRUE(same_bits(std::vector<float>(3 * 40, 0.0f), c)) << config.name;
        // With a bias: +0 + bias (so a bias of -0 gives +0).
        std::vector<float> bias = test_values(40, 5);
        bias[0] = -0.0f;
        std::vector<float> want(3 * 40);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = 0.0f + bias[i % 40];
        gemm_packed_block(set(), config.config, 0, 1, &a, 0, 3, packed.data(), 0, 40, c.data(), 40, bias.data());
        EXPECT_TRUE(same_bits(want, c)) << config.name << " with a bias";
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GemmVariants);

// A projection (a product plus its bias) of a zero input row gives exactly the bias, for every
// kernel set.
class ProjectEveryKernelSet : public EveryKernelSet {};

TEST_P(ProjectEveryKernelSet, ZeroInputGivesBias) {
    const std::size_t in = 37, out = 45;
    TestRng rng(3);
    std::vector<float> w(out * in), bias(out);
    for (auto& v : w) v = rng.uniform();
    for (auto& v : bias) v = rng.uniform();
    bias[0] = -0.0f;  // +0 + -0 = +0
    std::vector<float> packed(packed_panel_floats(in, out));
    pack_panels(w.data(), 1, in, in, out, packed.data());
    std::vector<float> want = bias;
    want[0] = 0.0f;
    const std::vector<float> x(2 * in, 0.0f);
    std::vector<float> y(2 * out);
    const GemmProducts product(set(), GemmUse::PROJECTION, gemm_config_row(set()).configs.projection, in, gemm_tuning());
    product.rows(2).run(0, 1, x.data(), in, 2, packed.data(), in, out, y.data(), out, bias.data());
    EXPECT_TRUE(same_bits(want, std::span<const float>(y.data(), out)));
    EXPECT_TRUE(same_bits(want, std::span<const float>(y.data() + out, out)));
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(ProjectEveryKernelSet);

TEST(KernelSelection, ChoosesTheFirstSupportedSet) {
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(&select_kernels(), sets[0]);
    EXPECT_STREQ(sets[count - 1]->name, "scalar");
}

}  // namespace
