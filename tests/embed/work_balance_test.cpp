// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// How a team shares rows: contiguous ranges covering every row once, in proportion to weights that
// follow the members' measured speeds.

#include "embed/work_balance.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Checks how WorkBalance turns pinned weights or observed work into row ranges. boundaries asks
// for each member's share, checks that the ranges join up from 0 to count, and returns the cut
// points, which the tests compare after calls to pin, observe and unpin. Each case that needs a
// fresh state makes its own balance, because observed weights carry over from one pass to the
// next.
std::vector<std::size_t> boundaries(const WorkBalance& balance, std::size_t members, std::size_t count) {
    std::vector<std::size_t> at;
    for (std::size_t m = 0; m < members; ++m) {
        const WorkerTeam::Range r = balance.share(m, members, count);
        if (m == 0) at.push_back(r.begin);
        EXPECT_EQ(r.begin, at.back()) << "member " << m << " does not start where the one before ends";
        EXPECT_LE(r.begin, r.end);
        at.push_back(r.end);
    }
    EXPECT_EQ(at.front(), 0u);
    EXPECT_EQ(at.back(), count);
    return at;
}

TEST(WorkBalance, SharesFollowTheWeights) {
    struct Case {
        const char* name;
        std::vector<double> weights;  // empty: never pinned nor observed
        std::size_t members;
        std::size_t count;
        std::vector<std::size_t> want;
    };
    // Even shares round the cuts down: 10 rows for three members cut at 3.33 and 6.67, giving 3
    // and 6. Weighted cuts follow the running sum of the weights: 0.5, 2.0, 0.5 over 300 rows cut
    // at 300 * 0.5 / 3 = 50 and 300 * 2.5 / 3 = 250.
    const Case cases[] = {
        {"even, 16 rows", {}, 2, 16, {0, 8, 16}},
        {"even, odd rows", {}, 2, 17, {0, 8, 17}},
        {"even, three members", {}, 3, 10, {0, 3, 6, 10}},
        {"one row, two members", {}, 2, 1, {0, 0, 1}},
        {"no rows", {1.5, 0.5}, 2, 0, {0, 0, 0}},
        {"three to one", {1.5, 0.5}, 2, 128, {0, 96, 128}},
        {"rounded", {1.2, 0.8}, 2, 7, {0, 4, 7}},
        {"within 5 % of even: even", {1.04, 0.96}, 2, 100, {0, 50, 100}},
        {"beyond 5 % of even", {1.06, 0.94}, 2, 100, {0, 53, 100}},
        {"three members", {0.5, 2.0, 0.5}, 3, 300, {0, 50, 250, 300}},
        {"pinned for another team size: even", {1.5, 0.5}, 3, 9, {0, 3, 6, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkBalance balance;
        if (!c.weights.empty()) balance.pin(c.weights);
        EXPECT_EQ(boundaries(balance, c.members, c.count), c.want);
    }
}

TEST(WorkBalance, WeightsMoveTowardsTheFasterMember) {
    WorkBalance balance;
    // Member 0 does its part three times as fast as member 1: each pass moves the weights a
    // quarter of the way from where they are to 1.5 : 0.5.
    const WorkBalance::Work passes[] = {{40, 1'000'000}, {40, 3'000'000}};
    balance.observe(passes);
    // A quarter of the way from 1 to 1.5 is 1.125, and 1000 * 1.125 / 2 = 562.5 is expected as
    // 563.
    EXPECT_EQ(boundaries(balance, 2, 1000), (std::vector<std::size_t>{0, 563, 1000}));  // 1.125 : 0.875
    // Each pass leaves three quarters of the distance, so after 41 in all the weights are within
    // about 0.000004 of 1.5 and 0.5.
    for (int i = 0; i < 40; ++i) balance.observe(passes);
    EXPECT_EQ(boundaries(balance, 2, 1000), (std::vector<std::size_t>{0, 750, 1000}));
    // A member far slower is still given a share: weights stay within MAX_SKEW of even.
    const WorkBalance::Work stalled[] = {{40, 1'000'000}, {40, 100'000'000}};
    for (int i = 0; i < 40; ++i) balance.observe(stalled);
    // The speeds alone would give 1.98 : 0.02; the slow member is held at 0.5, and 1000 * 1.98 /
    // 2.48 = 798.
    EXPECT_EQ(boundaries(balance, 2, 1000), (std::vector<std::size_t>{0, 798, 1000}));  // 1.98 : 0.5
}

TEST(WorkBalance, PassesThatSayTooLittleAreIgnored) {
    struct Case {
        const char* name;
        std::vector<WorkBalance::Work> work;
    };
    const Case cases[] = {
        {"a member worked too briefly", {{40, 1'000'000}, {40, WorkBalance::MIN_OBSERVED_NS - 1}}},
        {"a member did no work", {{80, 1'000'000}, {0, 1'000'000}}},
        {"a team of one", {{40, 1'000'000}}},
        {"a team too large", std::vector<WorkBalance::Work>(WorkBalance::MAX_MEMBERS + 1, {40, 1'000'000})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkBalance balance;
        const WorkBalance::Work skewed[] = {{40, 1'000'000}, {40, 3'000'000}};
        // The weights are skewed first so that ignoring a pass can be told from resetting to even:
        // the cut must stay at 563, not go back to 500.
        balance.observe(skewed);
        const auto before = boundaries(balance, 2, 1000);
        balance.observe(c.work);
        EXPECT_EQ(boundaries(balance, 2, 1000), before);
    }
}

TEST(WorkBalance, PinnedWeightsIgnoreMeasurementsUntilUnpinned) {
    WorkBalance balance;
    const double weights[] = {0.5, 1.5};
    balance.pin(weights);
    const WorkBalance::Work skewed[] = {{40, 1'000'000}, {40, 3'000'000}};
    balance.observe(skewed);
    EXPECT_EQ(boundaries(balance, 2, 100), (std::vector<std::size_t>{0, 25, 100}));
    // Unpinning goes back to even weights: neither the pinned ones nor the pass observed meanwhile
    // leave a trace. The next pass then moves from even, to 100 * 1.125 / 2 = 56.25.
    balance.unpin();
    EXPECT_EQ(boundaries(balance, 2, 100), (std::vector<std::size_t>{0, 50, 100}));
    balance.observe(skewed);
    EXPECT_EQ(boundaries(balance, 2, 100), (std::vector<std::size_t>{0, 56, 100}));
}

TEST(WorkBalance, AnotherTeamSizeStartsEven) {
    WorkBalance balance;
    const WorkBalance::Work two[] = {{40, 1'000'000}, {40, 3'000'000}};
    balance.observe(two);
    const WorkBalance::Work three[] = {{40, 1'000'000}, {40, 1'000'000}, {40, 1'000'000}};
    balance.observe(three);
    EXPECT_EQ(boundaries(balance, 3, 30), (std::vector<std::size_t>{0, 10, 20, 30}));
    // The weights learnt for two members are not kept while another size is observed; had they
    // been, the cut would be near 17.
    EXPECT_EQ(boundaries(balance, 2, 30), (std::vector<std::size_t>{0, 15, 30}));
}

}  // namespace
