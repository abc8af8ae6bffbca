// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The element-wise kernels: the facts their arithmetic implies, as bit patterns, and erf32 and
// exp32 against high-precision values.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "common/worker_pool.h"
#include "embed/activation.h"
#include "embed/kernels/elementwise.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"
#include "tools/kernel_testing.h"

namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float x) { return std::bit_cast<std::uint32_t>(x); }
const float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::numeric_limits<float>::quiet_NaN();

TEST(RowSoftmax, Table) {
    struct Case {
        const char* name;
        std::vector<float> row;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"one element", {3.5f}, {1.0f}},
        {"one huge element", {-3e38f}, {1.0f}},
        {"three equal", {0.25f, 0.25f, 0.25f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
        {"seven equal", std::vector<float>(7, -2.0f), std::vector<float>(7, 1.0f / 7.0f)},
        // The masked bias swamps a key completely: expf of about -3.4e38 is +0.
        {"masked key", {1.0f, 1.0f + -3.4028235e38f}, {1.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x = c.row;
        row_softmax(x.data(), 1, x.size());
        EXPECT_TRUE(same_bits(c.want, x));
    }
}

std::vector<float> floats_of(const std::vector<std::uint32_t>& bits) {
    std::vector<float> values;
    for (std::uint32_t b : bits) values.push_back(from_bits(b));
    return values;
}

// Rows whose every rounding shows: values of mixed signs and sizes, so that another order of the
// sum, a multiplication by the reciprocal of the sum or another exponential changes the result.
// Results computed apart from this code: every step in double and rounded once to float (exact
// for one operation), the exponential from the C library's expf.
TEST(RowSoftmax, NonUniformRowsGiveLiteralBits) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> row;
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {"five mixed values",
         {0x3F000000u, 0xBFA00000u, 0x40400000u, 0x403FFE5Du, 0xC0E00000u},
         {0x3D206349u, 0x3BDEF846u, 0x3EF43D90u, 0x3EF43751u, 0x37B5AC8Bu}},
        {"one large value among small ones",
         {0xBA56E58Bu, 0x392D81E8u, 0xBA06BC39u, 0x39546859u, 0xB986872Fu, 0xB8C4426Au, 0x41180000u, 0x3A70B803u, 0xB808874Cu, 0x391C6322u, 0x3A402A3Eu, 0xBA264A25u, 0xBA35552Cu, 0x3A5621B5u, 0x3A269EA8u, 0xBA0355BCu, 0xBA22A240u, 0x39FB0DFFu, 0x3A66E625u},
         {0x389CA2CDu, 0x389CCA5Cu, 0x389CAF13u, 0x389CCBD0u, 0x389CB968u, 0x389CBFF3u, 0x3F7FA7D2u, 0x389CE892u, 0x389CC267u, 0x389CC9ACu, 0x389CE125u, 0x389CAA42u, 0x389CA7F7u, 0x389CE484u, 0x389CDD32u, 0x389CAF9Du, 0x389CAACBu, 0x389CD6EBu, 0x389CE715u}},
        {"masked keys",
         {0x3F800000u, 0xFF7FFFFFu, 0x40000000u, 0xFF7FFFFFu},
         {0x3E89B2B1u, 0x00000000u, 0x3F3B26A8u, 0x00000000u}},
        {"results in the subnormal range",
         {0x00000000u, 0xC2B40000u, 0xC2C80000u, 0xC2CE0000u, 0xBF800000u},
         {0x3F3B26A8u, 0x000685DAu, 0x00000014u, 0x00000001u, 0x3E89B2B1u}},
        {"seventeen values of both signs",
         {0xC09B5895u, 0x40E67835u, 0x40C3AE60u, 0x3FD409BFu, 0xBFA0DB09u, 0xC0CAD586u, 0xC0EC2FFAu, 0x40ECE497u, 0xC085EF7Eu, 0x40517D47u, 0xC078D9DEu, 0x40A5BE58u, 0x3FC59020u, 0xC05385AFu, 0xC0A62D98u, 0x4061A44Du, 0xC0DCC960u},
         {0x360DF4D4u, 0x3EBA8F71u, 0x3DFB9E28u, 0x3ABA7A04u, 0x38A202BCu, 0x3500BE09u, 0x34359A07u, 0x3EE40822u, 0x368A949Cu, 0x3BEACCDCu, 0x36BA89E2u, 0x3D457454u, 0x3AA6898Bu, 0x37272088u, 0x35CA6228u, 0x3C171AAFu, 0x3492ED8Cu}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x = floats_of(c.row);
        row_softmax(x.data(), 1, x.size());
        EXPECT_TRUE(same_bits(floats_of(c.want), x));
    }
}

// Each row is reduced on its own: a row's result does not depend on its neighbours.
TEST(RowSoftmax, RowsAreIndependent) {
    TestRng rng(5);
    std::vector<float> rows(3 * 9);
    for (auto& v : rows) v = rng.uniform() * 10.0f;
    std::vector<float> together = rows;
    row_softmax(together.data(), 3, 9);
    for (std::size_t r = 0; r < 3; ++r) {
        std::vector<float> alone(rows.begin() + static_cast<std::ptrdiff_t>(r * 9),
                                 rows.begin() + static_cast<std::ptrdiff_t>(r * 9 + 9));
        row_softmax(alone.data(), 1, 9);
        EXPECT_TRUE(same_bits(alone, std::span<const float>(together.data() + r * 9, 9)));
    }
}

TEST(LayerNormalize, EpsilonIsRoundedFromDoubleOnce) {
    EXPECT_EQ(to_bits(layer_norm_epsilon(1e-12)), 0x2B8CBCCCu);
    EXPECT_TRUE(same_bits(9.9999998e-13f, layer_norm_epsilon(1e-12)));
}

TEST(LayerNormalize, ZeroRowGivesBeta) {
    const std::vector<float> gamma = {1.5f, -2.0f, 0.0f, 3.0f, 1.0f};
    const std::vector<float> beta = {0.25f, -7.0f, 1e-30f, -0.5f, 1e-45f};
    std::vector<float> x(5, 0.0f);
    std::vector<float> out(5);
    layer_normalize(x.data(), gamma.data(), beta.data(), 1e-12, out.data(), 1, 5);
    EXPECT_TRUE(same_bits(beta, out));
}

// Rows with gamma other than 1, beta other than 0, a large mean, a vector's worth plus a tail,
// and a row whose one-pass variance comes out negative (-2.3e-13) and is used as it is (clamping
// it to 0 changes the first element). Results computed apart from this code, every step in
// double and rounded once to float.
TEST(LayerNormalize, NonUniformRowsGiveLiteralBits) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> row, gamma, beta, want;
    };
    const Case cases[] = {
        {"seven mixed values, gamma and beta not 1 and 0",
         {0xBE430DA8u, 0x3E74D3E4u, 0x3FD93221u, 0xBE0CB283u, 0x3D0078AFu, 0x3EB2F6D1u, 0xBFA17433u},
         {0x3F818639u, 0x3F909FFFu, 0x3FA58044u, 0x3F18187Au, 0x3F4DABB5u, 0x3F17362Fu, 0x3FA7A26Fu},
         {0x3DEDB27Cu, 0xBE8CBBFFu, 0x3E94213Cu, 0x3E8EC60Au, 0x3DBD23D8u, 0x3D8E00E2u, 0xBE526F85u},
         {0xBE80223Bu, 0xBDB26A42u, 0x403496D0u, 0x3DD20666u, 0x3CA93DD4u, 0x3E7DA6D1u, 0xC019DBBAu}},
        {"one-pass variance negative (-2.3e-13), used unclamped",
         {0x3ACDE71Cu, 0x3ACDE71Eu, 0x3ACDE71Eu, 0x3ACDE71Eu, 0x3ACDE71Eu},
         {0x3FC00000u, 0xBF000000u, 0x40000000u, 0x3E800000u, 0x40400000u},
         {0x3E000000u, 0xBE800000u, 0x00000000u, 0x3F800000u, 0xC0000000u},
         {0x3DFF2FB0u, 0xBE800000u, 0x00000000u, 0x3F800000u, 0xC0000000u}},
        {"large mean, small spread",
         {0x4479FF61u, 0x447A0009u, 0x4479FF70u, 0x4479FF9Au, 0x4479FFABu, 0x4479FF66u},
         {0x3F76C469u, 0x3F70C6A6u, 0x3FABD4A7u, 0x3F8272A9u, 0x3F91F514u, 0x3F7FF122u},
         {0x3DC79E34u, 0xBCD1BB6Fu, 0xBE084BF5u, 0x3E98E147u, 0x3E9846C7u, 0x3E510747u},
         {0x3DB5E572u, 0xBBDDC1BCu, 0xBE1113C1u, 0x3E995494u, 0x3E9A7E6Bu, 0x3E48B8C8u}},
        {"nineteen values (a vector and a tail)",
         {0x41477F4Bu, 0xC1315579u, 0xC181C2A7u, 0xC14A858Bu, 0xC1CE4AF0u, 0x417FA2E9u, 0xC0BF3B7Du, 0x41A65C32u, 0xC0D9E4DEu, 0x41DBDC40u, 0x41A6B56Du, 0xC1EFBD0Au, 0xC18B55EDu, 0x41C4EE37u, 0xBFE67F6Bu, 0x41E69282u, 0xC0C4F1F7u, 0xC1CCF10Cu, 0x40F88DAEu},
         {0x3F874C7Du, 0x3D220069u, 0xBEA6C3ACu, 0x3E2922A7u, 0x3FB6CDB3u, 0x3F820EF1u, 0xBE872D30u, 0xBBECB829u, 0xBE988751u, 0xBEC2AB4Eu, 0x3F8C099Au, 0xBE141D7Du, 0x3F1E5BEFu, 0x3ECA29BFu, 0xBDF2F4E6u, 0x3F76BAD7u, 0xBE73C788u, 0x3F499507u, 0xBE88B221u},
         {0xBE224AE1u, 0xBF130345u, 0xBEEBBADEu, 0x3F711D9Du, 0x3F1B58C1u, 0xBEC88E2Du, 0x3F450D0Au, 0xBF141DCAu, 0xBE58868Au, 0x3F3570E4u, 0x3E913D5Eu, 0xBF4CA12Fu, 0x3F7A85C1u, 0xBF12D1C4u, 0xBEF78616u, 0x3F0B9DFCu, 0xBEAF264Fu, 0xBED0903Eu, 0xBF5A6B81u},
         {0x3F0B5B71u, 0xBF18F56Cu, 0xBE3882A4u, 0x3F54BEE7u, 0xBFAC941Eu, 0x3EF26A1Fu, 0x3F5A6382u, 0xBF162A2Fu, 0xBDD56901u, 0x3E1C1770u, 0x3FBFBE5Eu, 0xBF11B536u, 0x3ED0674Cu, 0xBD6528B0u, 0xBEF1D4D9u, 0x40018C4Eu, 0xBE878309u, 0xBFBD3728u, 0xBF76C886u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = floats_of(c.row), gamma = floats_of(c.gamma), beta = floats_of(c.beta);
        std::vector<float> out(x.size());
        layer_normalize(x.data(), gamma.data(), beta.data(), 1e-12, out.data(), 1, x.size());
        EXPECT_TRUE(same_bits(floats_of(c.want), out));
    }
}

// Rows spread over the members of a region (each its own share, as the encoder's row-wise steps
// take them) give the same bits as one thread, and each row's value is the one-row kernel's.
TEST(LayerNormalize, SameBitsOnAnyThreadCount) {
    const std::size_t rows = 40, n = 384;
    TestRng rng(11);
    std::vector<float> x(rows * n), gamma(n), beta(n);
    for (auto& v : x) v = rng.uniform() * 4.0f;
    for (auto& v : gamma) v = rng.uniform();
    for (auto& v : beta) v = rng.uniform();
    WorkerPool two(2);
    std::vector<float> a(rows * n), b(rows * n), c(rows * n);
    layer_normalize(x.data(), gamma.data(), beta.data(), 1e-12, a.data(), rows, n);
    two.run([&](WorkerTeam& team) {
        const auto mine = team.share(rows);
        layer_normalize(x.data() + mine.begin * n, gamma.data(), beta.data(), 1e-12, b.data() + mine.begin * n,
                        mine.end - mine.begin, n);
    });
    for (std::size_t r = 0; r < rows; ++r)
        layer_normalize_row(x.data() + r * n, gamma.data(), beta.data(), layer_norm_epsilon(1e-12), c.data() + r * n, n);
    EXPECT_TRUE(same_bits(a, b));
    EXPECT_TRUE(same_bits(a, c));
}

// The one-pass variance is used as computed: [1, 1, 1 + 2^-23] has a true variance of about
// 1.6e-15, while sum2 / 3 - mean^2 rounds to exactly 0, so inv = 1 / sqrt(e).
TEST(LayerNormalize, OnePassVarianceIsNotCorrected) {
    const float x[3] = {1.0f, 1.0f, 1.0f + 0x1p-23f};
    const float gamma[3] = {1.0f, 1.0f, 1.0f};
    const float beta[3] = {0.0f, 0.0f, 0.0f};
    float out[3];
    layer_normalize_row(x, gamma, beta, layer_norm_epsilon(1e-12), out, 3);
    const float sum = (1.0f + 1.0f) + (1.0f + 0x1p-23f);
    const float mean = sum / 3.0f;
    const float sum2 = (1.0f + 1.0f) + (1.0f + 0x1p-23f) * (1.0f + 0x1p-23f);
    const float var = sum2 / 3.0f - mean * mean;
    const float inv = 1.0f / std::sqrt(var + layer_norm_epsilon(1e-12));
    EXPECT_TRUE(same_bits((x[0] - mean) * inv, out[0]));
    EXPECT_TRUE(same_bits((x[2] - mean) * inv, out[2]));
}

TEST(ScaleScores, FactorIsRoundedFromDouble) {
    EXPECT_EQ(to_bits(score_scale(32)), 0x3E3504F3u);
    EXPECT_EQ(to_bits(1.0f / std::sqrt(32.0f)), 0x3E3504F3u);  // float evaluation agrees for 32
    EXPECT_EQ(to_bits(score_scale(96)), 0x3DD105ECu);
    EXPECT_EQ(to_bits(1.0f / std::sqrt(96.0f)), 0x3DD105EBu);  // ... and not for 96
}

TEST(ScaleScores, MultipliesThenAddsZero) {
    std::vector<float> s = {-0.0f, 1.0f, -3.0f, 1e-45f};
    scale_scores(s.data(), s.size(), 32);
    const float m = from_bits(0x3E3504F3u);
    // -0 * m = -0, and -0 + 0 = +0.
    EXPECT_TRUE(same_bits(std::vector<float>{0.0f, m, -3.0f * m, 1e-45f * m}, s));
}

TEST(Activations, Table) {
    struct Case {
        const char* name;
        void (*kernel)(float*, std::size_t);
        float x;
        float want;
    };
    const Case cases[] = {
        {"gelu erf at 0", gelu_erf_form, 0.0f, 0.0f},
        {"gelu erf saturates at 8.5", gelu_erf_form, 8.5f, 8.5f},
        {"gelu erf saturates at 1e30", gelu_erf_form, 1e30f, 1e30f},
        {"gelu erf saturates at max", gelu_erf_form, std::numeric_limits<float>::max(),
         std::numeric_limits<float>::max()},
        {"gelu erf at -8.5 is -0", gelu_erf_form, -8.5f, -0.0f},
        {"gelu erf at -1e30 is -0", gelu_erf_form, -1e30f, -0.0f},
        {"gelu tanh at 0", gelu_tanh_form, 0.0f, 0.0f},
        {"relu of -0", relu_form, -0.0f, 0.0f},
        {"relu of NaN", relu_form, QNAN, 0.0f},
        {"relu of -1", relu_form, -1.0f, 0.0f},
        {"relu of 2", relu_form, 2.0f, 2.0f},
        {"relu of subnormal", relu_form, 1e-45f, 1e-45f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float x = c.x;
        c.kernel(&x, 1);
        EXPECT_TRUE(same_bits(c.want, x));
    }
}

// Once x * c1 >= 6 the erf is exactly 1 and the result exactly x: the smallest such x and the
// float below it (about 8.49).
TEST(Activations, GeluErfSaturationBoundary) {
    const float c1 = from_bits(0x3F3504F3u);
    float x = 8.0f;
    while (x * c1 < 6.0f) x = std::nextafter(x, INF);
    float at = x;
    gelu_erf_form(&at, 1);
    EXPECT_TRUE(same_bits(x, at));
    EXPECT_GT(x, 8.48f);
    EXPECT_LT(x, 8.49f);
}

TEST(Erf32, SpecialValues) {
    struct Case {
        const char* name;
        float x;
        float want;
    };
    const Case cases[] = {
        {"+0", 0.0f, 0.0f},     {"-0", -0.0f, -0.0f},      {"+inf", INF, 1.0f},
        {"-inf", -INF, -1.0f},  {"6", 6.0f, 1.0f},         {"-6", -6.0f, -1.0f},
        {"1e30", 1e30f, 1.0f},
        // Below 2^-28: ((x * efx8) + (8 * x)) * 0.125, each step rounded.
        {"tiny", 1e-30f, ((1e-30f * 1.0270333290e+00f) + (8.0f * 1e-30f)) * 0.125f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(c.want, erf32(c.x)));
    }
    EXPECT_TRUE(std::isnan(erf32(QNAN)));
    EXPECT_TRUE(std::isnan(erf32(-QNAN)));
}

// Odd for every float: checked on every 61st bit pattern of the positive floats.
TEST(Erf32, IsOdd) {
    for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 61) {
        const float x = from_bits(bits);
        ASSERT_EQ(to_bits(erf32(-x)), to_bits(erf32(x)) ^ 0x80000000u) << "x = " << x;
    }
}

// Distance in units in the last place of the float nearest `exact`.
double ulps(float got, double exact) {
    const float nearest = static_cast<float>(exact);
    const double spacing = static_cast<double>(std::nextafter(std::fabs(nearest), INF)) - std::fabs(static_cast<double>(nearest));
    return std::fabs(static_cast<double>(got) - exact) / spacing;
}

// Against double-precision erf (far more accurate than a float) over a dense sweep of [0, 6.5].
TEST(Erf32, WithinOneUlpOfHighPrecision) {
    double worst = 0;
    for (float x = 0.0f; x < 6.5f; x = std::nextafter(x + x * 1e-5f, INF)) {
        const double u = ulps(erf32(x), std::erf(static_cast<double>(x)));
        if (u > worst) worst = u;
        ASSERT_LT(u, 1.0) << "x = " << x;
    }
    // also the subnormal start of the range
    for (std::uint32_t bits = 1; bits < 0x00800000u; bits += 9973) {
        const float x = from_bits(bits);
        ASSERT_LT(ulps(erf32(x), std::erf(static_cast<double>(x))), 1.0) << "x = " << x;
    }
    RecordProperty("worst_ulps", std::to_string(worst));
}

TEST(Exp32, SpecialValuesAndThresholds) {
    EXPECT_TRUE(same_bits(1.0f, exp32(0.0f)));
    EXPECT_TRUE(same_bits(1.0f, exp32(-0.0f)));
    EXPECT_TRUE(same_bits(INF, exp32(INF)));
    EXPECT_TRUE(same_bits(0.0f, exp32(-INF)));
    EXPECT_TRUE(std::isnan(exp32(QNAN)));
    // +inf for every positive x from 0x42B17218 (88.722839) on; finite just below.
    for (std::uint32_t bits : {0x42B17218u, 0x42B17219u, 0x42C00000u, 0x7F7FFFFFu})
        EXPECT_TRUE(same_bits(INF, exp32(from_bits(bits)))) << float_hex(from_bits(bits));
    EXPECT_TRUE(std::isfinite(exp32(from_bits(0x42B17217u))));
    // Exactly 0 for every negative x whose magnitude is at least 0x42CFF1B5 (103.972084).
    for (std::uint32_t bits : {0xC2CFF1B5u, 0xC2CFF1B6u, 0xC3000000u, 0xFF7FFFFFu})
        EXPECT_TRUE(same_bits(0.0f, exp32(from_bits(bits)))) << float_hex(from_bits(bits));
    // Between -87.33655 and -103.97 the result underflows gradually.
    const float sub = exp32(from_bits(0xC2CFF1B4u));
    EXPECT_GE(sub, 0.0f);
    EXPECT_GT(exp32(-100.0f), 0.0f);
    EXPECT_LT(exp32(-100.0f), std::numeric_limits<float>::min());
}

TEST(Exp32, WithinOneUlpOfHighPrecision) {
    for (float x = -103.9f; x < 88.7f; x += 0.00137f) {
        const double exact = std::exp(static_cast<double>(x));
        ASSERT_LT(ulps(exp32(x), exact), 1.0) << "x = " << x;
    }
    for (float x = -1.0f; x < 1.0f; x = x + 1e-5f) {
        ASSERT_LT(ulps(exp32(x), std::exp(static_cast<double>(x))), 1.0) << "x = " << x;
    }
}

}  // namespace

namespace {

// Inputs for the vector GELU: every 1021st bit pattern of all floats, a dense band around each
// region boundary of erf32 (in terms of x = u / c1) for both signs, and the special values. The
// count is not a multiple of 16, so the tail of a vector is exercised too.
std::vector<float> gelu_inputs() {
    std::vector<float> x;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 1021) x.push_back(from_bits(static_cast<std::uint32_t>(bits)));
    const float c1 = from_bits(0x3F3504F3u);
    for (std::uint32_t boundary : {0x31800000u, 0x3F580000u, 0x3FA00000u, 0x4036DB6Du, 0x40C00000u}) {
        const std::uint32_t centre = to_bits(from_bits(boundary) / c1);
        for (std::uint32_t b = centre - 3000; b < centre + 3000; ++b) {
            x.push_back(from_bits(b));
            x.push_back(-from_bits(b));
        }
    }
    for (float v : {0.0f, -0.0f, INF, -INF, QNAN, -QNAN, 1e-45f, -1e-45f, std::numeric_limits<float>::max(),
                    -std::numeric_limits<float>::max(), 1.0f, -1.0f})
        x.push_back(v);
    if (x.size() % 16 == 0) x.push_back(0.5f);
    return x;
}

class GeluErfFormEveryKernelSet : public EveryKernelSet {};

TEST_P(GeluErfFormEveryKernelSet, MatchesTheScalarKernel) {
    const auto inputs = gelu_inputs();
    std::vector<float> want = inputs;
    gelu_erf_form(want.data(), want.size());
    std::vector<float> got = inputs;
    set().gelu_erf(got.data(), got.size());
    EXPECT_TRUE(same_bits(want, got));
    // A short tail alone.
    std::vector<float> tail(inputs.begin() + 1000, inputs.begin() + 1005);
    std::vector<float> tail_want = tail;
    gelu_erf_form(tail_want.data(), tail_want.size());
    set().gelu_erf(tail.data(), tail.size());
    EXPECT_TRUE(same_bits(tail_want, tail));
}

// Every activation of the table as a pass with each kernel set runs it: the reference's bits, on
// the whole input and on a short tail alone; and every enum value has its own row and name.
class ActivationTableEveryKernelSet : public EveryKernelSet {};

TEST_P(ActivationTableEveryKernelSet, EachRowRunsItsReferenceBits) {
    const auto inputs = gelu_inputs();
    for (const ActivationRow& row : ACTIVATIONS) {
        SCOPED_TRACE(row.config_name);
        EXPECT_EQ(&activation_row(row.activation), &row);
        EXPECT_EQ(activation_named(row.config_name), &row);
        for (std::size_t count : {inputs.size(), std::size_t{5}}) {
            std::vector<float> want(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(count));
            std::vector<float> got = want;
            row.reference(want.data(), want.size());
            activation_kernel(row.activation, set())(got.data(), got.size());
            EXPECT_TRUE(same_bits(want, got)) << set().name << ", " << count << " values";
        }
    }
    EXPECT_EQ(activation_named("gelu_new"), nullptr);
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(ActivationTableEveryKernelSet);

// The vector kernels gather the lanes of erf32's exponential region (1.25 <= |x / sqrt 2| < 6)
// out of each vector that has a few of them, compute them apart and put them back. Inputs
// whose vectors mix the regions in every proportion and lane position, ending in a partial
// vector with such lanes, across several of the kernel's blocks; and activations spread as in
// a model, where most vectors have a lane or two there.
std::vector<float> mixed_gelu_inputs() {
    const float far[] = {1.8f, -2.0f, 3.1f, -4.75f, 6.5f, -8.4f, 2.4f, -1.77f};
    const float other[] = {0.0f, 0.3f, -1.2f, 1.5f, -9.0f, 20.0f, QNAN, -INF, 1e-40f, -0.7f};
    std::vector<float> x;
    std::size_t f = 0;
    std::size_t o = 0;
    for (std::size_t width : {4u, 8u, 16u}) {
        for (std::size_t far_lanes = 0; far_lanes <= width; ++far_lanes) {
            for (std::size_t shift = 0; shift < width; shift += 3) {
                for (std::size_t lane = 0; lane < width; ++lane) {
                    const bool is_far = (lane + width - shift) % width < far_lanes;
                    x.push_back(is_far ? far[f++ % std::size(far)] : other[o++ % std::size(other)]);
                }
            }
        }
    }
    std::uint32_t s = 7u;
    for (std::size_t i = 0; i < 5000; ++i) {
        s = s * 1664525u + 1013904223u;
        const double u1 = (static_cast<double>(s >> 8) + 0.5) / 16777216.0;
        s = s * 1664525u + 1013904223u;
        const double u2 = static_cast<double>(s >> 8) / 16777216.0;
        x.push_back(static_cast<float>(1.5 * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2)));
    }
    x.push_back(2.5f);
    x.push_back(-3.0f);
    x.push_back(0.1f);
    return x;
}

TEST_P(GeluErfFormEveryKernelSet, MatchesTheScalarKernelOnMixedRegions) {
    const auto inputs = mixed_gelu_inputs();
    // Every length up to three vectors, and the whole: far lanes in the last partial vector.
    for (std::size_t count = 1; count <= inputs.size(); count = count < 48 ? count + 1 : inputs.size() + 1) {
        const std::size_t n = std::min(count, inputs.size());
        for (std::size_t offset : {std::size_t{0}, inputs.size() - n}) {
            std::vector<float> want(inputs.begin() + static_cast<std::ptrdiff_t>(offset),
                                    inputs.begin() + static_cast<std::ptrdiff_t>(offset + n));
            std::vector<float> got = want;
            gelu_erf_form(want.data(), want.size());
            set().gelu_erf(got.data(), got.size());
            ASSERT_TRUE(same_bits(want, got)) << n << " values from " << offset;
        }
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GeluErfFormEveryKernelSet);

}  // namespace
