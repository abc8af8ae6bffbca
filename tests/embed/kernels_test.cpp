// The element-wise kernels: the facts their arithmetic implies, as bit patterns, and erf32 and
// exp32 against high-precision values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "tests/support/test_support.h"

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
    WorkerPool pool(1);
    std::vector<float> x(5, 0.0f);
    std::vector<float> out(5);
    layer_normalize(pool, x.data(), gamma.data(), beta.data(), 1e-12, out.data(), 1, 5);
    EXPECT_TRUE(same_bits(beta, out));
}

// Rows spread over two threads give the same bits as one thread, and each row's value is the
// one-row kernel's.
TEST(LayerNormalize, SameBitsOnAnyThreadCount) {
    const std::size_t rows = 40, n = 384;  // large enough to be handed to the pool
    TestRng rng(11);
    std::vector<float> x(rows * n), gamma(n), beta(n);
    for (auto& v : x) v = rng.uniform() * 4.0f;
    for (auto& v : gamma) v = rng.uniform();
    for (auto& v : beta) v = rng.uniform();
    WorkerPool one(1), two(2);
    std::vector<float> a(rows * n), b(rows * n), c(rows * n);
    layer_normalize(one, x.data(), gamma.data(), beta.data(), 1e-12, a.data(), rows, n);
    layer_normalize(two, x.data(), gamma.data(), beta.data(), 1e-12, b.data(), rows, n);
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

// A zero input row gives exactly the bias, for every kernel set.
TEST(Project, ZeroInputGivesBias) {
    const std::size_t in = 37, out = 45;
    TestRng rng(3);
    std::vector<float> w(out * in), bias(out);
    for (auto& v : w) v = rng.uniform();
    for (auto& v : bias) v = rng.uniform();
    bias[0] = -0.0f;  // +0 + -0 = +0
    std::vector<float> packed(packed_panel_floats(in, out));
    pack_panels_transposed(w.data(), in, out, in, packed.data());
    std::vector<float> want = bias;
    want[0] = 0.0f;
    const std::vector<float> x(2 * in, 0.0f);
    WorkerPool pool(1);
    const KernelSetList sets = known_kernels();
    for (std::size_t i = 0; i < sets.count; ++i) {
        if (!kernel_set_supported(*sets.sets[i])) continue;
        std::vector<float> y(2 * out);
        project(*sets.sets[i], pool, x.data(), 2, in, packed.data(), bias.data(), out, y.data());
        EXPECT_TRUE(same_bits(want, std::span<const float>(y.data(), out))) << sets.sets[i]->name;
        EXPECT_TRUE(same_bits(want, std::span<const float>(y.data() + out, out))) << sets.sets[i]->name;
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

TEST(GeluErfForm, EveryKernelSetMatchesTheScalarKernel) {
    const auto inputs = gelu_inputs();
    std::vector<float> want = inputs;
    gelu_erf_form(want.data(), want.size());
    const KernelSetList sets = known_kernels();
    for (std::size_t s = 0; s < sets.count; ++s) {
        const KernelSet& set = *sets.sets[s];
        if (!kernel_set_supported(set)) continue;
        std::vector<float> got = inputs;
        set.gelu_erf(got.data(), got.size());
        EXPECT_TRUE(same_bits(want, got)) << set.name;
        // A short tail alone.
        std::vector<float> tail(inputs.begin() + 1000, inputs.begin() + 1005);
        std::vector<float> tail_want = tail;
        gelu_erf_form(tail_want.data(), tail_want.size());
        set.gelu_erf(tail.data(), tail.size());
        EXPECT_TRUE(same_bits(tail_want, tail)) << set.name;
    }
}

}  // namespace
