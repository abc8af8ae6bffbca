// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The whole forward pass of one text with the bge-small shape (12 layers, H = 384, 12 heads of
// 32, I = 1536, GELU), random weights. Per-text latency at 8, 32, 128 and 512 tokens; counters:
// GFLOP/s of the whole pass (projections and attention products, 2 FLOPs per multiply-add).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/encoder.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/kernel_set.h"
#include "tools/encoder_testing.h"

namespace {

// The machine is shared: with --benchmark_repetitions=N the fastest repetition is reported as
// "_min" too, the figure least disturbed by other processes.
double fastest(const std::vector<double>& v) {
    // An empty list gives 0.0, so v[0] is read only when there is a first element.
    double best = v.empty() ? 0.0 : v[0];
    for (double x : v)
        if (x < best) best = x;
    return best;
}

// H / HEADS gives the 32 floats of a head. V is also the modulus that keeps generated token ids
// inside the word embedding table, and M bounds the token counts that can be registered below,
// since each position needs its own row.
constexpr std::uint64_t H = 384, HEADS = 12, I = 1536, L = 12, V = 30522, M = 512, T = 2;

// Fills a tensor from a linear congruential generator whose unsigned arithmetic wraps modulo 2^32.
// The seed is taken by reference, so each tensor continues the sequence of the one before and
// every run gets the same weights.
WeightTensor random_tensor(std::vector<std::uint64_t> shape, std::uint32_t& seed, float scale, float offset = 0.0f) {
    WeightTensor t;
    t.shape = std::move(shape);
    auto values = std::make_shared<std::vector<float>>(t.element_count());
    for (auto& x : *values) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 lie in [0, 2), so x lies between offset - scale and
        // offset + scale. Example: seed 7 steps to 1025555898, shifted to 4006077, giving 0.4776 -
        // 1 = -0.5224, and -0.0261 at scale 0.05.
        x = offset + scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    // The aliasing constructor points at the floats but shares ownership of the vector, which
    // therefore lives as long as a copy of this pointer does.
    t.data = std::shared_ptr<const float>(values, values->data());
    return t;
}

const TextEncoder& bge_small_shape() {
    // Built once, on the first call, and shared by all benchmarks. Callers fetch it before their
    // timing loop so that the construction is not measured.
    static const TextEncoder encoder = [] {
        std::uint32_t seed = 7;
        EncoderWeights w;
        w.heads = HEADS;
        w.word_embeddings = random_tensor({V, H}, seed, 0.05f);
        w.position_embeddings = random_tensor({M, H}, seed, 0.05f);
        w.token_type_embeddings = random_tensor({T, H}, seed, 0.05f);
        // Norm weights are centred on 1, within 0.1, so normalised values keep roughly their
        // scale.
        w.embedding_norm_weight = random_tensor({H}, seed, 0.1f, 1.0f);
        w.embedding_norm_bias = random_tensor({H}, seed, 0.1f);
        for (std::uint64_t l = 0; l < L; ++l) {
            EncoderLayerWeights lw;
            lw.query_weight = random_tensor({H, H}, seed, 0.05f);
            lw.query_bias = random_tensor({H}, seed, 0.05f);
            lw.key_weight = random_tensor({H, H}, seed, 0.05f);
            lw.key_bias = random_tensor({H}, seed, 0.05f);
            lw.value_weight = random_tensor({H, H}, seed, 0.05f);
            lw.value_bias = random_tensor({H}, seed, 0.05f);
            lw.attention_output_weight = random_tensor({H, H}, seed, 0.05f);
            lw.attention_output_bias = random_tensor({H}, seed, 0.05f);
            lw.attention_norm_weight = random_tensor({H}, seed, 0.1f, 1.0f);
            lw.attention_norm_bias = random_tensor({H}, seed, 0.1f);
            lw.intermediate_weight = random_tensor({I, H}, seed, 0.05f);
            lw.intermediate_bias = random_tensor({I}, seed, 0.05f);
            lw.output_weight = random_tensor({H, I}, seed, 0.05f);
            lw.output_bias = random_tensor({H}, seed, 0.05f);
            lw.output_norm_weight = random_tensor({H}, seed, 0.1f, 1.0f);
            lw.output_norm_bias = random_tensor({H}, seed, 0.1f);
            w.layers.push_back(std::move(lw));
        }
        EncoderSettings settings;
        settings.activation = Activation::GELU_ERF;
        settings.layer_norm_eps = 1e-12;
        return make_text_encoder(std::move(w), settings);
    }();
    return encoder;
}

void run_forward(benchmark::State& state, const KernelSet& kernels, std::size_t threads) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const TextEncoder& encoder = bge_small_shape();
    WorkerPool pool(threads);
    std::vector<std::uint32_t> ids(n), types(n, 0u);
    // 7919 shares no factor with V, so the ids of a text are all distinct and lookups jump around
    // the table: 101, 8020, 15939, 23858, then 31777 - 30522 = 1255.
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919u + 101u) % V);
    const IdTensor t{ids, {1, n}};
    const IdTensor y{types, {1, n}};
    for (auto _ : state) {
        auto out = encoder_forward(encoder, t, y, std::nullopt, pool, kernels);
        if (!out.ok()) state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out);
    }
    const double nd = static_cast<double>(n);
    // Per token and layer, query, key, value and attention output cost 4 * H * H multiply-adds,
    // and the two feed-forward products 2 * H * I. For 8 tokens that makes about 0.34 GFLOP.
    const double projections = 2.0 * nd * static_cast<double>(H) * static_cast<double>(4 * H + 2 * I) * L;
    // Scores and context each cost n * n * 32 multiply-adds per head, hence n * n * H over the
    // heads. This grows with the square of n: about 0.001 GFLOP at 8 tokens, 4.8 at 512.
    const double attention = 2.0 * 2.0 * nd * nd * static_cast<double>(H) * L;
    const double iters = static_cast<double>(state.iterations());
    // kIsRate divides by the elapsed time of the whole run, so the work is multiplied by the
    // iterations first. The per-text counters below carry no flag and stay plain values.
    state.counters["GFLOP/s"] = benchmark::Counter((projections + attention) * 1e-9 * iters, benchmark::Counter::kIsRate);
    state.counters["GFLOP_per_text"] = (projections + attention) * 1e-9;
    state.counters["proj_GFLOP_per_text"] = projections * 1e-9;
    state.counters["texts/s"] = benchmark::Counter(iters, benchmark::Counter::kIsRate);
}

// A request of 16 texts of n tokens: as embed_texts runs it (one group through the encoder) and
// text by text. Counter texts/s.
void run_request(benchmark::State& state, bool grouped) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const TextEncoder& encoder = bge_small_shape();
    WorkerPool pool(1);
    std::vector<std::vector<std::uint32_t>> texts(16);
    // The t * 131 term shifts the start of each text, so the 16 texts differ.
    for (std::size_t t = 0; t < texts.size(); ++t)
        for (std::size_t i = 0; i < n; ++i) texts[t].push_back(static_cast<std::uint32_t>((t * 131u + i * 7919u + 101u) % V));
    const std::vector<std::uint32_t> types(n, 0u);
    for (auto _ : state) {
        if (grouped) {
            auto out = encoder_pooled(encoder, texts, pool);
            benchmark::DoNotOptimize(out);
        } else {
            for (const auto& ids : texts) {
                auto out = encoder_forward(encoder, IdTensor{ids, {1, n}}, IdTensor{types, {1, n}}, std::nullopt, pool);
                benchmark::DoNotOptimize(out);
            }
        }
    }
    // Both modes handle 16 texts per iteration, which makes their rates directly comparable.
    state.counters["texts/s"] = benchmark::Counter(16.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

int register_all() {
    benchmark::RegisterBenchmark("request_16_texts/grouped/threads:1", [](benchmark::State& st) { run_request(st, true); })
        ->Arg(16)->ArgName("tokens")->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark("request_16_texts/one_by_one/threads:1", [](benchmark::State& st) { run_request(st, false); })
        ->Arg(16)->ArgName("tokens")->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
    const KernelSet* sets[8];
    const std::size_t count = available_kernels(sets, 8);
    for (std::size_t s = 0; s < count; ++s) {
        // The benchmark lambda runs after this function has returned, so it captures this pointer
        // by value and not the local array.
        const KernelSet* kernels = sets[s];
        if (std::string(kernels->name) == "scalar") continue;  // minutes per text; see bench_gemm
        for (std::size_t threads : {1u, 2u}) {
            const std::string name =
                std::string("encoder_forward/") + kernels->name + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { run_forward(st, *kernels, threads); })
                ->Arg(8)
                ->Arg(32)
                ->Arg(128)
                ->Arg(512)
                ->ArgName("tokens")
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()->ComputeStatistics("min", fastest);
        }
    }
    return 0;
}

// Initialising this constant registers the benchmarks before main starts, in time for
// BENCHMARK_MAIN to find them; the value itself carries no meaning.
const int REGISTERED = register_all();

}  // namespace

BENCHMARK_MAIN();
