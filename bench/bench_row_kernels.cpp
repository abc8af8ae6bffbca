// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// layer_normalize, row_softmax and GELU at the encoder's shapes, the scalar kernels and the chosen
// kernel set's, one thread. Counter: bytes/s of input.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "embed/kernels/elementwise.h"
#include "embed/kernels/kernel_set.h"
#include "tools/kernel_testing.h"

namespace {

std::vector<float> filled(std::size_t count) {
    std::vector<float> v(count);
    unsigned s = 12345u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 1048576.0f - 8.0f;
    }
    return v;
}

// layer_normalize over [rows, 384] with a kernel set's row kernel (the scalar set: the plain
// loop; a vector set: rows in the lanes for the sums).
void run_layer_normalize(benchmark::State& state, const KernelSet& kernels) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::size_t n = 384;
    const auto x = filled(rows * n);
    const std::vector<float> gamma(n, 1.5f), beta(n, 0.25f);
    std::vector<float> out(rows * n);
    for (auto _ : state) {
        kernels.layer_normalize_rows(x.data(), gamma.data(), beta.data(), layer_norm_epsilon(1e-12), out.data(), rows, n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(rows * n * sizeof(float)));
    state.SetLabel(kernels.name);
}
void BM_layer_normalize(benchmark::State& state) { run_layer_normalize(state, scalar_kernels()); }
BENCHMARK(BM_layer_normalize)->Arg(8)->Arg(128)->Arg(512)->ArgName("rows");
void BM_layer_normalize_selected(benchmark::State& state) { run_layer_normalize(state, select_kernels()); }
BENCHMARK(BM_layer_normalize_selected)->Arg(8)->Arg(128)->Arg(512)->ArgName("rows");

void BM_row_softmax(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto x = filled(n * n);
    std::vector<float> work(n * n);
    for (auto _ : state) {
        state.PauseTiming();
        work = x;
        state.ResumeTiming();
        row_softmax(work.data(), n, n);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n * n * sizeof(float)));
}
BENCHMARK(BM_row_softmax)->Arg(32)->Arg(128)->Arg(512)->ArgName("n");

void BM_gelu_erf_form(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto x = filled(count);
    std::vector<float> work(count);
    for (auto _ : state) {
        work = x;
        gelu_erf_form(work.data(), count);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(count));
}
BENCHMARK(BM_gelu_erf_form)->Arg(128 * 1536);

// The chosen kernel set's attention softmax (scaled scores, rows in the vector lanes for the
// sums, libm's expf through its lane-exact twin; same bits as the scalar kernel).
void BM_attention_softmax_selected(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t rows = std::min<std::size_t>(n, 64);
    const auto x = filled(rows * n);
    std::vector<float> work(rows * n);
    const KernelSet& kernels = select_kernels();
    ScoreAdjustment adjust;
    adjust.scale = true;
    adjust.factor = score_scale(32);
    for (auto _ : state) {
        state.PauseTiming();
        work = x;
        state.ResumeTiming();
        kernels.attention_softmax(work.data(), rows, n, adjust);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(rows * n * sizeof(float)));
    state.SetLabel(kernels.name);
}
BENCHMARK(BM_attention_softmax_selected)->Arg(32)->Arg(128)->Arg(512)->ArgName("n");

// The chosen kernel set's GELU (vector lanes, same bits).
void BM_gelu_erf_form_selected(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto x = filled(count);
    std::vector<float> work(count);
    const KernelSet& kernels = select_kernels();
    for (auto _ : state) {
        work = x;
        kernels.gelu_erf(work.data(), count);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(count));
    state.SetLabel(kernels.name);
}
BENCHMARK(BM_gelu_erf_form_selected)->Arg(128 * 1536);

// The same on activations spread as in a model: normal, of standard deviation spread / 100. The
// models of tools/make_model give about 0.39 (--weight-std 0.02) and 1.48 (--weight-std 0.075,
// as trained layers spread); erf32's regions, and so the cost, depend on it.
void run_gelu_spread(benchmark::State& state, const KernelSet& kernels) {
    const std::size_t count = 128 * 1536;
    const double spread = static_cast<double>(state.range(0)) / 100.0;
    std::vector<float> x(count);
    unsigned s = 12345u;
    auto uniform = [&s] {
        s = s * 1664525u + 1013904223u;
        return (static_cast<double>(s >> 8) + 0.5) / 16777216.0;
    };
    for (std::size_t i = 0; i < count; ++i) {
        // Box-Muller.
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        x[i] = static_cast<float>(spread * r * std::cos(6.283185307179586 * uniform()));
    }
    std::vector<float> work(count);
    for (auto _ : state) {
        work = x;
        kernels.gelu_erf(work.data(), count);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(count));
}

int register_gelu_spread() {
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    for (std::size_t s = 0; s < count; ++s) {
        const KernelSet* kernels = sets[s];
        const std::string name = std::string("BM_gelu_erf_form_spread/") + kernels->name;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { run_gelu_spread(st, *kernels); })
            ->Arg(39)
            ->Arg(148)
            ->ArgName("spread_percent");
    }
    return 0;
}

const int GELU_SPREAD_REGISTERED = register_gelu_spread();

}  // namespace

BENCHMARK_MAIN();
