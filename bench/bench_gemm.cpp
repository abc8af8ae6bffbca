// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Matrix products at the shapes of one bge-small layer (H = 384, I = 1536, 12 heads of 32), for
// every kernel set this machine runs, one thread. Counter GFLOP/s counts 2 FLOPs per
// multiply-add.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "common/worker_pool.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/kernel_set.h"
#include "tools/kernel_testing.h"

namespace {

// The machine is shared: with --benchmark_repetitions=N the fastest repetition is reported as
// "_min" too, the figure least disturbed by other processes.
double fastest(const std::vector<double>& v) {
    double best = v.empty() ? 0.0 : v[0];
    for (double x : v)
        if (x < best) best = x;
    return best;
}

// Shape: m rows (tokens) × n outputs over k inputs; B packed from W [n, k].
void run_gemm(benchmark::State& state, const KernelSet* kernels, std::size_t n, std::size_t k, std::size_t threads) {
    const auto m = static_cast<std::size_t>(state.range(0));
    WorkerPool pool(threads);
    const std::size_t parts = gemm_parts(m, n, k, threads);
    const auto a = filled(m * k, 1);
    const auto w = filled(n * k, 2);
    std::vector<float> packed(packed_panel_floats(k, n));
    pack_panels(w.data(), 1, k, k, n, packed.data());
    std::vector<float> c(m * n);
    const GemmConfig& config = gemm_config_row(*kernels).configs.projection;
    for (auto _ : state) {
        if (parts == 1) {
            gemm_packed_block(*kernels, config, 0, 1, a.data(), k, m, packed.data(), k, n, c.data(), n);
        } else {
            // As the encoder does: each member of a region its block of the product.
            pool.run([&](WorkerTeam& team) {
                gemm_packed_block(*kernels, config, team.index(), parts, a.data(), k, m, packed.data(), k, n, c.data(), n);
            });
        }
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["GFLOP_per_call"] = flops * 1e-9;
}

struct ProductShape {
    const char* name;
    std::size_t n, k;
};

const ProductShape SHAPES[] = {
    {"qkv_1152x384", 1152, 384},
    {"attn_out_384x384", 384, 384},
    {"intermediate_1536x384", 1536, 384},
    {"output_384x1536", 384, 1536},
};

int register_all() {
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    for (std::size_t s = 0; s < count; ++s) {
        const KernelSet* kernels = sets[s];
        for (const auto& shape : SHAPES) {
            for (std::size_t threads : {1u, 2u}) {
                const std::string name = std::string("gemm/") + kernels->name + "/" + shape.name + "/threads:" +
                                         std::to_string(threads);
                auto* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
                    run_gemm(st, kernels, shape.n, shape.k, threads);
                });
                for (long m : {8, 32, 128, 512}) b->Arg(m);
                b->ArgName("m")->UseRealTime()->ComputeStatistics("min", fastest);
            }
        }
        // Attention products of one head: scores [n, n] over d = 32; context [n, 32] over n.
        const std::string scores = std::string("gemm/") + kernels->name + "/attention_scores_d32";
        benchmark::RegisterBenchmark(scores.c_str(), [=](benchmark::State& st) {
            const auto n = static_cast<std::size_t>(st.range(0));
            run_gemm(st, kernels, n, 32, 1);
        })->Arg(128)->Arg(512)->ArgName("n")->UseRealTime()->ComputeStatistics("min", fastest);
        const std::string context = std::string("gemm/") + kernels->name + "/attention_context_d32";
        benchmark::RegisterBenchmark(context.c_str(), [=](benchmark::State& st) {
            const auto n = static_cast<std::size_t>(st.range(0));
            run_gemm(st, kernels, 32, n, 1);
        })->Arg(128)->Arg(512)->ArgName("m")->UseRealTime()->ComputeStatistics("min", fastest);
    }
    return 0;
}

const int REGISTERED = register_all();

}  // namespace

BENCHMARK_MAIN();
