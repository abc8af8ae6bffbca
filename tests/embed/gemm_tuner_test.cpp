// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The products that tune themselves while serving: driven by a fake clock that makes a chosen
// candidate the fastest, each picks that one and keeps it; the slow ones are dropped early (but
// not on one call) and the close ones timed longer;
// trying candidates costs at most the budget's share of the time; every call's answer is the
// reference's bit for bit, whichever candidate ran it, on every kernel set; two members of a region tuning the same product together stay exact (and, under TSan,
// free of races); with tuning off the seed runs untimed.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"
#include "tools/kernel_testing.h"

namespace {

// A clock that moves only when a product reads it: the reading before a call returns `now`,
// the one after returns now + `cost`, the cost the test has given the candidate about to run.
struct FakeClock {
    static inline unsigned long long now = 1000;
    static inline unsigned long long cost = 0;
    static inline bool started = false;
    static inline std::size_t readings = 0;
    static unsigned long long read() {
        ++readings;
        if (!started) {
            started = true;
            return now;
        }
        started = false;
        now += cost;
        return now;
    }
};

// Without a budget (every call tries the next candidate) unless a test gives one.
constexpr unsigned CLOSE_SAMPLES = 8;

GemmTuning fake_tuning(double budget = std::numeric_limits<double>::infinity()) {
    GemmTuning tuning;
    tuning.enabled = true;
    tuning.clock = FakeClock::read;
    tuning.samples = 3;
    tuning.keep_within = 1.25;
    tuning.close_within = 1.05;
    tuning.close_samples = CLOSE_SAMPLES;
    tuning.budget = budget;
    return tuning;
}

// One product of the encoder's kinds: its use, its rows, columns and inner length, and whether
// the inner length is fixed when the product is prepared (the context's is the sequence length).
struct Case {
    const char* name;
    GemmUse use;
    std::size_t m, n, k;
    bool k_fixed;
};
constexpr Case CASES[] = {
    {"projection", GemmUse::PROJECTION, 20, 70, 385, true},
    {"scores", GemmUse::SCORES, 9, 33, 32, true},
    {"context", GemmUse::CONTEXT, 17, 32, 33, false},
};

struct Operands {
    std::vector<float> a, packed, want;
    explicit Operands(const Case& c) {
        TestRng rng(c.m * 31 + c.n * 7 + c.k);
        a.resize(c.m * c.k);
        for (float& x : a) x = rng.uniform();
        std::vector<float> w(c.n * c.k);
        for (float& x : w) x = rng.uniform();
        packed.resize(packed_panel_floats(c.k, c.n));
        pack_panels(w.data(), 1, c.k, c.k, c.n, packed.data());
        want.resize(c.m * c.n);
        gemm_reference(a.data(), c.k, w.data(), 1, c.k, want.data(), c.n, c.m, c.n, c.k);
    }
    // One call of the product, the whole of C; true when C is the reference's bit for bit.
    bool call(const GemmProduct& product, const Case& c) const {
        std::vector<float> got(c.m * c.n, -1.0f);
        product.run(0, 1, a.data(), c.k, c.m, packed.data(), c.k, c.n, got.data(), c.n);
        return same_bits(want, got);
    }
};

std::vector<GemmChoice> candidates_for(const KernelSet& set, const Case& c) {
    std::vector<GemmChoice> candidates;
    EXPECT_TRUE(gemm_candidates(set, c.use, gemm_config_row(set).configs[c.use], c.k_fixed ? c.k : 0, candidates));
    return candidates;
}

// Calls the product until it settles (or 1,000 calls), the fake clock charging each call
// cost(candidate about to run, the calls it ran before); every answer must be the reference's.
// Returns the calls.
template <class Cost>
std::size_t tune_until_settled(const GemmProduct& product, const Operands& ops, const Case& c, Cost cost) {
    std::vector<unsigned> runs(product.candidate_count(), 0);
    std::size_t calls = 0;
    while (!product.settled() && calls < 1000) {
        const std::size_t next = product.next();
        FakeClock::cost = static_cast<unsigned long long>(cost(next, runs[next]++));
        if (!ops.call(product, c)) {
            ADD_FAILURE() << "candidate " << next << " gave other bits at call " << calls;
            break;
        }
        ++calls;
    }
    return calls;
}

class GemmTuner : public EveryKernelSet {};

// For every candidate in turn, a clock under which it is the fastest (the others 1.1x to 1.2x,
// near enough not to be dropped, far enough not to be close contenders): it is picked once every
// candidate has its samples in the first round and in the final, and kept, untimed, from then on. Every call, whichever candidate ran it, gives the reference's bits.
TEST_P(GemmTuner, PicksTheCandidateTheClockMakesFastestAndKeepsIt) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Operands ops(c);
        const std::vector<GemmChoice> candidates = candidates_for(set(), c);
        ASSERT_GE(candidates.size(), 1u);
        for (std::size_t chosen = 0; chosen < candidates.size(); ++chosen) {
            SCOPED_TRACE("chosen " + std::to_string(chosen));
            const GemmProduct product(candidates, c.k_fixed ? c.k : 0, fake_tuning());
            std::vector<bool> ran(candidates.size(), false);
            const std::size_t calls = tune_until_settled(product, ops, c, [&](std::size_t next, unsigned) {
                ran[next] = true;
                return next == chosen ? 100'000 : 110'000 + 10'000 * (next % 2);
            });
            ASSERT_TRUE(product.settled());
            EXPECT_EQ(product.next(), chosen);
            EXPECT_EQ(product.dropped(), 0u);
            // Three calls each, and the chosen one, its own close contender, to its close samples;
            // twice over, the second time the final round.
            const std::size_t timed = 2 * (3 * candidates.size() + (CLOSE_SAMPLES - 3));
            EXPECT_EQ(product.timed_calls(), timed);
            EXPECT_EQ(calls, timed + 1);  // the first call is the untimed warm-up
            for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_TRUE(ran[i]) << "candidate " << i << " never ran";
            // Kept: no clock is read any more, and the answers stay exact.
            const std::size_t readings = FakeClock::readings;
            for (int i = 0; i < 5; ++i) {
                FakeClock::cost = 1;  // would make anything fastest, were it still timing
                ASSERT_TRUE(ops.call(product, c));
                EXPECT_EQ(product.next(), chosen);
            }
            EXPECT_EQ(FakeClock::readings, readings);
            EXPECT_EQ(product.timed_calls(), timed);
        }
    }
}

// Candidates slower than 1.25x the fastest are dropped after their second sample: with every
// other candidate at twice the chosen one's time, the tuning takes the untimed first call, two
// calls per other candidate and the chosen one's samples (it is its own close contender), in the
// first round and again in the final.
TEST_P(GemmTuner, DropsSlowCandidatesEarly) {
    const Case& c = CASES[0];
    const Operands ops(c);
    const std::vector<GemmChoice> candidates = candidates_for(set(), c);
    if (candidates.size() < 2) GTEST_SKIP() << "one candidate";
    const std::size_t chosen = candidates.size() - 1;
    const GemmProduct product(candidates, c.k, fake_tuning());
    const std::size_t calls = tune_until_settled(
        product, ops, c, [&](std::size_t next, unsigned) { return next == chosen ? 50'000 : 100'000; });
    EXPECT_EQ(product.next(), chosen);
    EXPECT_EQ(product.dropped(), candidates.size() - 1);
    EXPECT_EQ(calls, 1 + 2 * (candidates.size() - 1) + 2 * CLOSE_SAMPLES);  // the final: the chosen one alone
}

// Noise of a process's first calls that would hand the pick away from the seed, each case
// undone by a rule of the tuner (each fails without it). Costs per call of the candidate about to
// run, given the calls it ran before; the seed is the fastest in every case and is kept.
//   one slow call: the seed's first timed call at three times its speed (as a first call can
//     be), then its own speed, against others all 1.2x slower: one call does not drop it.
//   slow first round: the process runs slower for its first calls, and the seed, timed first,
//     bears it (1.2x on its first three calls), so that in the first round the last candidate,
//     2 % slower, beats it by the drift alone; the final round times every candidate left again
//     in one stretch and decides.
TEST_P(GemmTuner, TheSeedIsKeptThroughTheNoiseOfFirstCalls) {
    struct Scenario {
        const char* name;
        unsigned long long (*cost)(std::size_t next, unsigned ran, std::size_t last);
        std::size_t kept;  // the candidates not dropped, 0 for all of them
    };
    const Scenario scenarios[] = {
        {"one slow call",
         [](std::size_t next, unsigned ran, std::size_t) -> unsigned long long {
             return next != 0 ? 120'000 : ran == 0 ? 300'000 : 100'000;
         },
         0},
        {"slow first round",
         [](std::size_t next, unsigned ran, std::size_t last) -> unsigned long long {
             return next == 0 ? (ran < 3 ? 120'000 : 100'000) : next == last ? 102'000 : 140'000;
         },
         2},
    };
    const Case& c = CASES[0];
    const Operands ops(c);
    const std::vector<GemmChoice> candidates = candidates_for(set(), c);
    if (candidates.size() < 2) GTEST_SKIP() << "one candidate";
    const std::size_t last = candidates.size() - 1;
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const GemmProduct product(candidates, c.k, fake_tuning());
        ASSERT_TRUE(ops.call(product, c));  // the untimed first call
        tune_until_settled(product, ops, c,
                           [&](std::size_t next, unsigned ran) { return scenario.cost(next, ran, last); });
        ASSERT_TRUE(product.settled());
        EXPECT_EQ(product.next(), 0u);
        EXPECT_EQ(product.dropped(), scenario.kept == 0 ? 0 : candidates.size() - scenario.kept);
    }
}

// The budget: with the seed fastest and every other candidate twice as slow, a call tries the
// next candidate only while what trying has cost (each try one call's time over the seed's)
// stays within 5 % of the time so far, so after every call the excess is within the budget and
// one try. Every candidate is still tried, the seed kept, and the product's own account of the
// excess is the clock's.
TEST_P(GemmTuner, TryingCandidatesCostsAtMostTheBudget) {
    const Case& c = CASES[0];
    const Operands ops(c);
    const std::vector<GemmChoice> candidates = candidates_for(set(), c);
    if (candidates.size() < 2) GTEST_SKIP() << "one candidate";
    const double budget = 0.05;
    const unsigned long long fast = 100'000, slow = 200'000;
    const GemmProduct product(candidates, c.k, fake_tuning(budget));
    std::vector<bool> ran(candidates.size(), false);
    double ticks = 0.0, excess = 0.0;
    std::size_t calls = 0, tries = 0;
    ASSERT_TRUE(ops.call(product, c));  // the untimed first call
    while (!product.settled() && calls < 1000) {
        const std::size_t next = product.next();
        ran[next] = true;
        FakeClock::cost = next == 0 ? fast : slow;
        ASSERT_TRUE(ops.call(product, c));
        ++calls;
        ticks += static_cast<double>(FakeClock::cost);
        if (next != 0) {
            excess += static_cast<double>(slow - fast);
            ++tries;
        }
        ASSERT_LE(excess, budget * ticks + static_cast<double>(slow - fast)) << "call " << calls;
    }
    ASSERT_TRUE(product.settled());
    EXPECT_EQ(product.next(), 0u);
    EXPECT_EQ(tries, 2 * (candidates.size() - 1));  // each tried twice, then dropped
    EXPECT_EQ(product.dropped(), candidates.size() - 1);
    for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_TRUE(ran[i]) << "candidate " << i << " never ran";
    EXPECT_DOUBLE_EQ(product.excess_ticks(), excess);
    EXPECT_DOUBLE_EQ(product.timed_ticks(), ticks);
    // The tries were spread: far more calls than candidates, the seed running in between.
    EXPECT_GT(calls, 10 * (candidates.size() - 1));
}

// Candidates as fast as the incumbent cost nothing to try: under the budget the product goes
// through them one call after another, exactly as without one, each to the samples of a close
// contender in the first round and in the final, and keeps the seed (the first of equals).
TEST_P(GemmTuner, CandidatesAsFastAsTheIncumbentAreTriedAtOnce) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Operands ops(c);
        const std::vector<GemmChoice> candidates = candidates_for(set(), c);
        const GemmProduct product(candidates, c.k_fixed ? c.k : 0, fake_tuning(0.05));
        const std::size_t calls = tune_until_settled(product, ops, c, [](std::size_t, unsigned) { return 100'000; });
        EXPECT_EQ(product.next(), 0u);
        EXPECT_EQ(product.excess_ticks(), 0.0);
        EXPECT_EQ(calls, candidates.size() > 1 ? 2 * CLOSE_SAMPLES * candidates.size() + 1 : 0u);
    }
}

// Near-equals are ranked on more than a few calls: the seed always costs 100,000 ticks and the
// last candidate 103,000 on its first three calls (a busy moment of the machine) and 97,000
// after. It is a close contender, timed on, and picked; the others, at 1.3x, are dropped.
TEST_P(GemmTuner, CloseContendersAreTimedMoreBeforeThePick) {
    const Case& c = CASES[0];
    const Operands ops(c);
    const std::vector<GemmChoice> candidates = candidates_for(set(), c);
    if (candidates.size() < 2) GTEST_SKIP() << "one candidate";
    const std::size_t late = candidates.size() - 1;
    const GemmProduct product(candidates, c.k, fake_tuning());
    std::vector<unsigned> runs(candidates.size(), 0);
    ASSERT_TRUE(ops.call(product, c));  // the untimed first call
    tune_until_settled(product, ops, c, [&](std::size_t next, unsigned ran) {
        ++runs[next];
        return next == 0 ? 100'000 : next != late ? 130'000 : ran < 3 ? 103'000 : 97'000;
    });
    ASSERT_TRUE(product.settled());
    EXPECT_EQ(product.next(), late);
    EXPECT_EQ(runs[late], 2 * CLOSE_SAMPLES);  // the first round and the final
    EXPECT_EQ(runs[0], 2 * CLOSE_SAMPLES);
    EXPECT_EQ(product.dropped(), candidates.size() - 2);
}

// The first call runs the seed and reads no clock: however slow it is, it counts against no
// candidate.
TEST_P(GemmTuner, FirstCallIsAnUntimedWarmUpOfTheSeed) {
    const Case& c = CASES[0];
    const Operands ops(c);
    const GemmProduct product(candidates_for(set(), c), c.k, fake_tuning());
    if (product.settled()) GTEST_SKIP() << "one candidate";
    const std::size_t readings = FakeClock::readings;
    EXPECT_EQ(product.next(), 0u);
    ASSERT_TRUE(ops.call(product, c));
    EXPECT_EQ(FakeClock::readings, readings);
    EXPECT_EQ(product.timed_calls(), 0u);
    EXPECT_EQ(product.next(), 0u);
    FakeClock::cost = 1000;
    ASSERT_TRUE(ops.call(product, c));
    EXPECT_EQ(FakeClock::readings, readings + 2);
    EXPECT_EQ(product.timed_calls(), 1u);
}

// With tuning off the seed (the table's configuration) runs from the first call, untimed.
TEST_P(GemmTuner, TuningOffPinsTheSeed) {
    for (const Case& c : CASES) {
        const Operands ops(c);
        GemmTuning off = fake_tuning();
        off.enabled = false;
        const GemmProduct product(candidates_for(set(), c), c.k_fixed ? c.k : 0, off);
        const std::size_t readings = FakeClock::readings;
        EXPECT_TRUE(product.settled());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ops.call(product, c));
        EXPECT_EQ(product.next(), 0u);
        EXPECT_EQ(FakeClock::readings, readings);
    }
}

// The candidates begin with the seed, are all distinct, and each runs on the set.
TEST_P(GemmTuner, CandidatesBeginWithTheSeed) {
    for (const Case& c : CASES) {
        const GemmConfig& seed = gemm_config_row(set()).configs[c.use];
        const std::vector<GemmChoice> candidates = candidates_for(set(), c);
        ASSERT_FALSE(candidates.empty());
        EXPECT_EQ(candidates[0].config.tile.rows, seed.tile.rows);
        EXPECT_EQ(candidates[0].config.tile.vectors, seed.tile.vectors);
        EXPECT_EQ(candidates[0].config.prefetch, seed.prefetch);
        EXPECT_EQ(candidates[0].config.kc, seed.kc);
        // Every tile the set offers is among them.
        const GemmTileList tiles = set().gemm_tiles();
        for (std::size_t t = 0; t < tiles.count; ++t) {
            bool found = false;
            for (const GemmChoice& g : candidates)
                found = found || (g.config.tile.rows == tiles.shapes[t].rows && g.config.tile.vectors == tiles.shapes[t].vectors);
            EXPECT_TRUE(found) << c.name << " tile " << t;
        }
    }
}

// Two members of a region call the same product on the real clock, each its block, until it
// settles: every call's C is the reference's, and the pick is one of the candidates.
TEST_P(GemmTuner, TwoMembersTuneOneProductTogether) {
    const Case c{"projection", GemmUse::PROJECTION, 24, 200, 384, true};
    const Operands ops(c);
    GemmTuning tuning;
    tuning.enabled = true;
    tuning.budget = std::numeric_limits<double>::infinity();  // settles within the calls below
    const GemmProduct product(candidates_for(set(), c), c.k, tuning);
    WorkerPool pool(2);
    std::vector<float> got(c.m * c.n);
    for (int call = 0; call < 200 && !product.settled(); ++call) {
        std::fill(got.begin(), got.end(), -1.0f);
        pool.run([&](WorkerTeam& team) {
            product.run(team.index(), team.size(), ops.a.data(), c.k, c.m, ops.packed.data(), c.k, c.n, got.data(), c.n);
        });
        ASSERT_TRUE(same_bits(ops.want, got)) << "call " << call;
    }
    EXPECT_TRUE(product.settled());
    EXPECT_LT(product.next(), product.candidate_count());
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GemmTuner);

TEST(GemmRowClass, ClassesOfRowCounts) {
    const struct {
        std::size_t rows, row_class;
    } cases[] = {{1, 0}, {15, 0}, {16, 1}, {63, 1}, {64, 2}, {512, 2}};
    for (const auto& c : cases) EXPECT_EQ(gemm_row_class(c.rows), c.row_class) << c.rows;
}

}  // namespace
