// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The engine's limits and its matrix products against them, in one run:
//   - the core's FMA peak with 512-bit and with 256-bit vectors, and its read bandwidth;
//   - every projection and attention product of a bge-small layer (H = 384, I = 1536, heads of
//     32) at 8 .. 512 rows, per kernel set, in GFLOP/s and percent of that set's peak, with the
//     weights streamed from memory as in a forward pass (a new copy each call, more copies than
//     the last-level cache holds) and the weight bytes per second next to the bandwidth;
//   - the same products on two workers and the speed-up over one, measured as the encoder runs
//     them: inside one open region of the pool, each product followed by a barrier (a
//     projection split between the members; attention one head per member).
// Every figure is the fastest of several runs (the machine may be shared).
// Output lines are "key value ..." so that bench/run_engine.sh can read the limits back.
//   bench_engine [--quick]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bench/machine_limits.h"
#include "common/worker_pool.h"
#include "embed/kernels/gemm.h"
#include "embed/prepared_encoder.h"

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of `runs` timings of fn (seconds), after one untimed warm-up.
template <typename Fn>
double fastest_of(int runs, Fn&& fn) {
    fn();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const double t0 = now_seconds();
        fn();
        best = std::min(best, now_seconds() - t0);
    }
    return best;
}

volatile float sink_float;

struct Limits {
    double peak512 = 0;  // GFLOP/s, 0 when the CPU lacks the set
    double peak256 = 0;
    double bandwidth = 0;  // GB/s
};

Limits measure_limits(int runs) {
    Limits l;
    constexpr std::size_t ROUNDS = 200'000;
    if (cpu_has(CpuFeature::AVX512F)) {
        const double t = fastest_of(runs, [] { sink_float = fma_loop_avx512(ROUNDS); });
        l.peak512 = FMA_LOOP_FLOPS_AVX512 * ROUNDS / t * 1e-9;
    }
    if (cpu_has(CpuFeature::AVX2_FMA)) {
        const double t = fastest_of(runs, [] { sink_float = fma_loop_avx2(ROUNDS); });
        l.peak256 = FMA_LOOP_FLOPS_AVX2 * ROUNDS / t * 1e-9;
    }
    // One core reading a buffer eight times the size of the last-level cache here, in order, with
    // the widest vectors it has; each 8 MiB stretch is timed on its own and the fastest counts (a
    // stretch is never in cache: the rest of the buffer passed through since it was last read).
    if (cpu_has(CpuFeature::AVX2_FMA)) {
        const std::size_t floats = (256u << 20) / sizeof(float);
        const std::size_t stretch = (8u << 20) / sizeof(float);
        AlignedFloats buffer(floats);
        for (std::size_t i = 0; i < floats; ++i) buffer.data()[i] = static_cast<float>(i & 1023);
        const auto sum = cpu_has(CpuFeature::AVX512F) ? read_sum_avx512 : read_sum_avx2;
        double best = 1e30;
        for (int pass = 0; pass < 3; ++pass) {
            for (std::size_t at = 0; at < floats; at += stretch) {
                const double t0 = now_seconds();
                sink_float = sum(buffer.data() + at, stretch);
                if (pass > 0) best = std::min(best, now_seconds() - t0);
            }
        }
        l.bandwidth = static_cast<double>(stretch * sizeof(float)) / best * 1e-9;
    }    return l;
}

struct Shape {
    const char* name;
    std::size_t n, k;  // outputs, inputs (weight [n, k])
};

constexpr Shape PROJECTIONS[] = {
    {"qkv", 1152, 384},
    {"attention_output", 384, 384},
    {"intermediate", 1536, 384},
    {"output", 384, 1536},
};

// Packed copies of one projection's weights, together four times the last-level cache here, so
// that a product over the next copy reads its weights from memory, as a forward pass does.
std::vector<AlignedFloats> weight_copies(const Shape& s) {
    const std::size_t floats = packed_panel_floats(s.k, s.n);
    const std::size_t copies = std::max<std::size_t>(2, (128u << 20) / (floats * sizeof(float)) + 1);
    const auto w = filled(s.n * s.k, 2);
    std::vector<AlignedFloats> packed;
    for (std::size_t c = 0; c < copies; ++c) {
        packed.emplace_back(floats);
        pack_panels_transposed(w.data(), s.k, s.n, s.k, packed.back().data());
    }
    return packed;
}

// The fastest of `runs` calls of step(team), all inside one region of the pool, the members
// meeting at a barrier before and after each call (as between the steps of a forward pass).
template <typename Step>
double fastest_in_region(WorkerPool& pool, int runs, Step&& step) {
    double best = 1e30;
    pool.run([&](WorkerTeam& team) {
        for (int r = 0; r <= runs; ++r) {
            team.barrier();
            const double t0 = now_seconds();
            step(team);
            team.barrier();
            if (team.index() == 0 && r > 0) best = std::min(best, now_seconds() - t0);
        }
    });
    return best;
}

// Seconds per product of m rows, each call over the next copy of the weights; the fastest call
// counts. The pool's members split each product.
double time_projection(const KernelSet& kernels, WorkerPool& pool, const Shape& s,
                       const std::vector<AlignedFloats>& copies, std::size_t m, int runs) {
    const auto a = filled(m * s.k, 1);
    std::vector<float> out(m * s.n);
    std::size_t next = 0;
    return fastest_in_region(pool, runs * static_cast<int>(copies.size()), [&](WorkerTeam& team) {
        gemm_packed(kernels, team, a.data(), s.k, m, copies[next].data(), s.k, s.n, out.data(), s.n);
        team.barrier();
        if (team.index() == 0) next = (next + 1) % copies.size();
    });
}

// The two attention products of a head at n tokens, d = 32: scores [n, n] = Q [n, d] × Kᵀ and
// context [n, d] = P [n, n] × V, operands in cache as in the forward pass. Seconds per head:
// every member of the pool computes one head of its own at the same time, as the encoder
// shares heads out.
double time_attention(const KernelSet& kernels, WorkerPool& pool, bool scores, std::size_t n, int runs) {
    constexpr std::size_t D = 32;
    const std::size_t k = scores ? D : n;
    const std::size_t outputs = scores ? n : D;
    const auto a = filled(n * k, 3);
    const auto w = filled(outputs * k, 4);
    std::vector<float> packed(packed_panel_floats(k, outputs));
    pack_panels_transposed(w.data(), k, outputs, k, packed.data());
    std::vector<std::vector<float>> out(pool.size(), std::vector<float>(n * outputs));
    const double t = fastest_in_region(pool, runs * 200, [&](WorkerTeam& team) {
        gemm_packed_block(kernels, 0, 1, a.data(), k, n, packed.data(), k, outputs, out[team.index()].data(), outputs);
    });
    return t / static_cast<double>(pool.size());
}

double peak_of(const KernelSet& kernels, const Limits& l) {
    if (std::strcmp(kernels.name, "avx512") == 0) return l.peak512;
    if (std::strcmp(kernels.name, "avx2") == 0) return l.peak256;
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 1 : 3;
    const Limits limits = measure_limits(quick ? 20 : 60);
    std::printf("peak_gflops_512 %.1f\npeak_gflops_256 %.1f\nread_gb_s %.1f\n", limits.peak512, limits.peak256,
                limits.bandwidth);

    const std::size_t rows[] = {8, 16, 32, 128, 512};
    WorkerPool one(1);
    WorkerPool two(2);
    std::printf("# product  set  shape  rows  GFLOP/s  %%peak  weight-GB/s  (one worker; then two workers and speed-up)\n");
    const KernelSetList known = known_kernels();
    for (std::size_t si = 0; si < known.count; ++si) {
        const KernelSet& kernels = *known.sets[si];
        if (!kernel_set_supported(kernels) || std::strcmp(kernels.name, "scalar") == 0) continue;
        const double peak = peak_of(kernels, limits);
        for (const Shape& s : PROJECTIONS) {
            const auto copies = weight_copies(s);
            for (std::size_t m : rows) {
                const double flops = 2.0 * static_cast<double>(m * s.n * s.k);
                const double bytes = static_cast<double>(s.n * s.k * sizeof(float));
                const double t1 = time_projection(kernels, one, s, copies, m, runs);
                const double t2 = time_projection(kernels, two, s, copies, m, runs);
                std::printf("product %s %s_%zux%zu %zu %.1f %.0f%% %.1f | 2w %.1f %.2fx\n", kernels.name, s.name, s.n,
                            s.k, m, flops / t1 * 1e-9, 100.0 * flops / t1 * 1e-9 / peak, bytes / t1 * 1e-9,
                            flops / t2 * 1e-9, t1 / t2);
            }
        }
        for (bool scores : {true, false}) {
            for (std::size_t n : rows) {
                const double flops = 2.0 * static_cast<double>(n * n * 32);
                const double t1 = time_attention(kernels, one, scores, n, runs);
                const double t2 = time_attention(kernels, two, scores, n, runs);
                std::printf("product %s %s %zu %.1f %.0f%% - | 2w %.1f %.2fx\n", kernels.name,
                            scores ? "attention_scores_nxn_d32" : "attention_context_nx32_n", n, flops / t1 * 1e-9,
                            100.0 * flops / t1 * 1e-9 / peak, flops / t2 * 1e-9, t1 / t2);
            }
        }
    }
    return 0;
}
