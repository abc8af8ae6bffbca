// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The row kernels and exponentials of every kernel set against the scalar kernels, bit for bit,
// and the vector twins of the C library's expf against the library itself on every input the
// softmax can give them.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "embed/kernels/elementwise.h"
#include "embed/kernels/kernel_set.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"

namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float x) { return std::bit_cast<std::uint32_t>(x); }
const float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::numeric_limits<float>::quiet_NaN();
const float LOWEST = std::numeric_limits<float>::lowest();

// Score rows: values spread over a range wide enough that every exponential and every rounding
// of the sum shows, with special values placed where a lane-order mistake would surface.
std::vector<float> score_rows(std::size_t rows, std::size_t n, std::uint64_t seed, float spread) {
    TestRng rng(seed);
    std::vector<float> s(rows * n);
    for (auto& v : s) v = rng.uniform() * spread;
    return s;
}

struct SoftmaxCase {
    const char* name;
    std::size_t rows;
    std::size_t n;
    float spread;
    bool scale;
    int bias;  // 0: none, 1: one bias row per query row, 2: one row for all (query stride 0), 3: key stride 0
    std::vector<std::pair<std::size_t, float>> specials;  // (index into s, value)
    bool zeros_largest = false;  // every value negative but +0 and -0 in each row, in both orders
};

const SoftmaxCase SOFTMAX_CASES[] = {
    {"one by one", 1, 1, 4.0f, true, 0, {}},
    {"one row of 7", 1, 7, 4.0f, true, 0, {}},
    {"16 rows of 16", 16, 16, 8.0f, true, 0, {}},
    {"17 rows of 33", 17, 33, 8.0f, true, 0, {}},
    {"40 rows of 70, no scale", 40, 70, 30.0f, false, 0, {}},
    {"64 rows of 512", 64, 512, 16.0f, true, 0, {}},
    {"5 rows of 513", 5, 513, 16.0f, true, 0, {}},
    {"wide spread: many exponentials underflow", 9, 100, 200.0f, true, 0, {}},
    {"bias per row", 19, 45, 8.0f, true, 1, {}},
    {"one bias row for all", 19, 45, 8.0f, true, 2, {}},
    {"one bias value for all keys", 19, 45, 8.0f, true, 3, {}},
    {"NaN first in a row", 3, 20, 4.0f, true, 0, {{20, QNAN}}},
    {"NaN later in a row", 3, 20, 4.0f, true, 0, {{25, QNAN}}},
    {"infinities", 4, 18, 4.0f, false, 0, {{2, INF}, {21, -INF}, {40, INF}, {41, INF}}},
    {"zeros of both signs as the largest", 2, 17, 4.0f, false, 0, {}, true},
    {"masked keys", 3, 24, 4.0f, false, 0, {{1, LOWEST}, {30, LOWEST}, {31, -3e38f}}},
};

class AttentionSoftmaxEveryKernelSet : public EveryKernelSet {};

TEST_P(AttentionSoftmaxEveryKernelSet, MatchesTheScalarKernel) {
    for (const auto& c : SOFTMAX_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<float> s = score_rows(c.rows, c.n, c.rows * 1000 + c.n, c.spread);
        for (auto [i, v] : c.specials) s[i] = v;
        if (c.zeros_largest) {
            for (auto& v : s) v = -std::abs(v) - 1.0f;
            s[3] = -0.0f;
            s[9] = 0.0f;
            s[17 + 5] = 0.0f;
            s[17 + 6] = -0.0f;
        }
        const std::vector<float> bias = score_rows(c.rows, c.n, 77, 3.0f);
        ScoreAdjustment adjust;
        adjust.scale = c.scale;
        adjust.factor = score_scale(32);
        if (c.bias != 0) {
            adjust.bias = bias.data();
            adjust.bias_row_stride = c.bias == 1 ? c.n : 0;
            adjust.bias_key_stride = c.bias == 3 ? 0 : 1;
        }
        std::vector<float> want = s;
        attention_softmax_scalar(want.data(), c.rows, c.n, adjust);
        std::vector<float> got = s;
        set().attention_softmax(got.data(), c.rows, c.n, adjust);
        EXPECT_TRUE(same_bits(want, got));
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(AttentionSoftmaxEveryKernelSet);

class LayerNormalizeEveryKernelSet : public EveryKernelSet {};

TEST_P(LayerNormalizeEveryKernelSet, MatchesTheScalarKernel) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t n;
        float offset;  // added to every value: a large one makes the one-pass variance cancel
    };
    const Case cases[] = {
        {"one value", 1, 1, 0.0f},         {"one row of 15", 1, 15, 0.0f},     {"16 rows of 384", 16, 384, 0.0f},
        {"33 rows of 385", 33, 385, 0.5f}, {"7 rows of 17", 7, 17, 0.0f},      {"20 rows of 64, offset", 20, 64, 3000.0f},
        {"3 rows of 8", 3, 8, -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRng rng(c.rows * 31 + c.n);
        std::vector<float> x(c.rows * c.n), gamma(c.n), beta(c.n);
        for (auto& v : x) v = rng.uniform() * 4.0f + c.offset;
        for (auto& v : gamma) v = 1.0f + rng.uniform();
        for (auto& v : beta) v = rng.uniform();
        if (c.rows > 2) {
            std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(c.n), 0.0f);  // a zero row gives beta
            x[c.n + c.n / 2] = QNAN;                                                  // a NaN row
            x[2 * c.n] = INF;
        }
        const float e = layer_norm_epsilon(1e-12);
        std::vector<float> want(x.size()), got(x.size());
        layer_normalize_rows_scalar(x.data(), gamma.data(), beta.data(), e, want.data(), c.rows, c.n);
        set().layer_normalize_rows(x.data(), gamma.data(), beta.data(), e, got.data(), c.rows, c.n);
        EXPECT_TRUE(same_bits(want, got));
        // In place.
        set().layer_normalize_rows(x.data(), gamma.data(), beta.data(), e, x.data(), c.rows, c.n);
        EXPECT_TRUE(same_bits(want, x));
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(LayerNormalizeEveryKernelSet);

// The two floats on which the C library's x86-64 FMA build of expf differs from its plain build
// and from its aarch64 build (which agree with each other), with both results: each twin must
// give its own build's bits (the guard relies on these to tell them apart), and the kernel
// set's exponential the library's.
class ExpfTwinEveryKernelSet : public EveryKernelSet {};

TEST_P(ExpfTwinEveryKernelSet, EachTwinGivesItsOwnBuildsBitsWhereTheBuildsDiffer) {
    if (set().expf_fused == nullptr) GTEST_SKIP() << set().name << " has no vector twin";
    struct Case {
        std::uint32_t x;
        std::uint32_t fused;
        std::uint32_t plain;
    };
    const Case cases[] = {{0xC27C65D9u, 0x11FA2993u, 0x11FA2992u}, {0x4202422Fu, 0x56FC9F1Cu, 0x56FC9F1Bu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        const float x = from_bits(c.x);
        float fused = 0.0f, plain = 0.0f, chosen = 0.0f;
        set().expf_fused(&x, &fused, 1);
        set().expf_plain(&x, &plain, 1);
        set().expf(&x, &chosen, 1);
        EXPECT_TRUE(same_bits(from_bits(c.fused), fused));
        EXPECT_TRUE(same_bits(from_bits(c.plain), plain));
        EXPECT_TRUE(same_bits(::expf(x), chosen));
        if (set().expf_rounded != nullptr) {
            float rounded = 0.0f;
            set().expf_rounded(&x, &rounded, 1);
            EXPECT_TRUE(same_bits(from_bits(c.plain), rounded));
        }
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(ExpfTwinEveryKernelSet);

// Stand-ins for twins: the library itself, and the library with the last bit of one probe's
// result flipped (a twin of another build of the library, as the guard sees it).
void library_expf(const float* x, float* y, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) y[i] = ::expf(x[i]);
}
void off_at_first_probe(const float* x, float* y, std::size_t count) {
    library_expf(x, y, count);
    for (std::size_t i = 0; i < count; ++i)
        if (to_bits(x[i]) == 0xC27C65D9u) y[i] = from_bits(to_bits(y[i]) ^ 1u);
}

// The guard takes the first twin, in the order fused, rounded, plain, that agrees with the
// library on its probes, skips a missing rounded twin, and takes none when none agrees: so a
// twin of the x86-64 FMA build, one unit off at -63.099461, is never taken where the library
// is another build.
TEST(ExpfTwin, GuardTakesTheFirstTwinThatAgreesOnEveryProbe) {
    struct Case {
        ExpfArrayFn fused, plain, rounded;
        ExpfTwin want;
    };
    const Case cases[] = {
        {library_expf, library_expf, library_expf, ExpfTwin::FUSED},
        {off_at_first_probe, library_expf, library_expf, ExpfTwin::ROUNDED},
        {off_at_first_probe, library_expf, nullptr, ExpfTwin::PLAIN},
        {off_at_first_probe, library_expf, off_at_first_probe, ExpfTwin::PLAIN},
        {off_at_first_probe, off_at_first_probe, off_at_first_probe, ExpfTwin::NONE},
        {off_at_first_probe, off_at_first_probe, nullptr, ExpfTwin::NONE},
    };
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expf_twin_choice(cases[i].fused, cases[i].plain, cases[i].rounded), cases[i].want);
    }
}

#if defined(__aarch64__) && defined(__GLIBC__)
// glibc's aarch64 expf is the rounded form: the NEON set's guard must find that twin exact.
TEST(ExpfTwin, NeonTakesTheRoundedTwinWithTheGnuLibrary) {
    const KernelSetList sets = known_kernels();
    for (std::size_t i = 0; i < sets.count; ++i)
        if (std::string(sets.sets[i]->name) == "neon") {
            EXPECT_EQ(sets.sets[i]->expf_twin(), ExpfTwin::ROUNDED);
        }
}
#endif

struct Twin {
    const char* name;
    ExpfArrayFn fn;
};

// The twins the guard chose in the vector kernel sets this machine runs.
std::vector<Twin> twins_in_use() {
    std::vector<Twin> twins;
    const KernelSetList sets = known_kernels();
    for (std::size_t i = 0; i < sets.count; ++i) {
        const KernelSet& set = *sets.sets[i];
        if (set.expf_fused == nullptr || !kernel_set_supported(set)) continue;
        const ExpfTwin twin = set.expf_twin();
        if (twin == ExpfTwin::NONE) continue;
        twins.push_back({set.name, twin == ExpfTwin::FUSED     ? set.expf_fused
                                   : twin == ExpfTwin::ROUNDED ? set.expf_rounded
                                                               : set.expf_plain});
    }
    return twins;
}

constexpr const char* NO_TWIN =
    "no vector twin in use here (no vector kernel set, or this C library's expf is neither form the twins "
    "reproduce, so the kernels call it lane by lane)";

struct Range {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t step;
};

// Runs every twin over the bit patterns of each range (every step-th one) against the library
// (each call shared by all twins), the ranges split over two threads, and reports per twin and
// range how many inputs differ and the first of them.
void expect_twins_match_library(const std::vector<Twin>& twins, const std::vector<Range>& ranges) {
    const std::size_t RANGES = ranges.size();
    // Per range and twin: how many inputs differ and the first of them.
    std::vector<std::uint64_t> bad_count(RANGES * twins.size(), 0), first_bad(RANGES * twins.size(), 0);
    auto check = [&](std::size_t r) {
        constexpr std::size_t BLOCK = 4096;
        std::vector<float> x(BLOCK), want(BLOCK), got(BLOCK);
        const std::uint64_t step = ranges[r].step;
        for (std::uint64_t b = ranges[r].begin; b < ranges[r].end; b += BLOCK * step) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, (ranges[r].end - b + step - 1) / step));
            for (std::size_t i = 0; i < count; ++i) {
                x[i] = from_bits(static_cast<std::uint32_t>(b + i * step));
                want[i] = ::expf(x[i]);
            }
            for (std::size_t t = 0; t < twins.size(); ++t) {
                twins[t].fn(x.data(), got.data(), count);
                for (std::size_t i = 0; i < count; ++i)
                    if (to_bits(got[i]) != to_bits(want[i]) && bad_count[r * twins.size() + t]++ == 0)
                        first_bad[r * twins.size() + t] = b + i * step;
            }
        }
    };
    std::thread other([&] {
        for (std::size_t r = 1; r < RANGES; r += 2) check(r);
    });
    for (std::size_t r = 0; r < RANGES; r += 2) check(r);
    other.join();
    for (std::size_t r = 0; r < RANGES; ++r) {
        for (std::size_t t = 0; t < twins.size(); ++t) {
            const std::uint64_t bad = bad_count[r * twins.size() + t];
            if (bad == 0) continue;
            const float x = from_bits(static_cast<std::uint32_t>(first_bad[r * twins.size() + t]));
            float got = 0.0f;
            twins[t].fn(&x, &got, 1);
            char line[160];
            std::snprintf(line, sizeof line, "%llu inputs differ; first 0x%08X: want 0x%08X got 0x%08X",
                          static_cast<unsigned long long>(bad), static_cast<unsigned>(to_bits(x)),
                          static_cast<unsigned>(to_bits(::expf(x))), static_cast<unsigned>(to_bits(got)));
            ADD_FAILURE() << twins[t].name << ": " << line;
        }
    }
}



// Every input a softmax can hand its exponential: a difference s[k] - mx is never positive, so
// every float with the sign bit set (2^31 patterns: -0, the negatives, -inf and the negative
// NaNs), +0 and the positive NaNs. The twin the guard chose on this machine, in every vector
// kernel set this machine runs, must give the library's bits for all of them: about 2.2 billion
// library calls (13 s of processor time on two threads here). Under the sanitizers, whose
// checks make it several times slower, the sampled test below stands in.
TEST(ExpfTwin, ChosenTwinsMatchTheLibraryOnEveryNonPositiveInputAndNaN) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "exhaustive check left to the unsanitised build; ExpfTwin.ChosenTwinsMatchTheLibraryOnSampledInputs "
                    "covers this build";
#endif
    SKIP_UNDER_EMULATION("2.2 billion emulated library calls take hours; the sampled test below covers this build");
    const auto twins = twins_in_use();
    if (twins.empty()) GTEST_SKIP() << NO_TWIN;
    expect_twins_match_library(twins, {{0x80000000u, 0xC0000000u, 1},
                                       {0xC0000000u, 0x100000000u, 1},
                                       {0x00000000u, 0x00000001u, 1},
                                       {0x7F800001u, 0x80000000u, 1}});
}

// Every 257th pattern of the whole float range, positives included, and every pattern near the
// bounds where the library's range checks change the result (88, the overflow bound, the two
// underflow bounds, the subnormal results).
TEST(ExpfTwin, ChosenTwinsMatchTheLibraryOnSampledInputs) {
    const auto twins = twins_in_use();
    if (twins.empty()) GTEST_SKIP() << NO_TWIN;
    std::vector<Range> ranges = {{0x00000000u, 0x100000000u, 257}};
    for (std::uint64_t bound : {0x42B00000u, 0x42B17217u, 0xC2B00000u, 0xC2CE8ECFu, 0xC2CFF1B4u, 0xC2AEAC50u})
        ranges.push_back({bound - 20000, bound + 20000, 1});
    expect_twins_match_library(twins, ranges);
}

}  // namespace
