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
//   bench_engine [--quick] [--against ROW]
//       the limits, and every product with the configuration the tuner picks for it (as the
//       encoder tunes its products while serving, seeded from the table's row for this CPU, or
//       the row EMBED_GEMM_CONFIG names), next to the configuration of the CPU's row (or ROW)
//       timed in alternating rounds, and what the tuner picked per product and row count
//   bench_engine --tune      the limits, then a sweep of tiles and blocks: the table rows to add,
//                            and per shape the tuner's pick against the sweep's best
// An EMBED_GEMM_CONFIG that names no row of the table is refused.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_inputs.h"
#include "bench/machine_limits.h"
#include "common/worker_pool.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_config.h"
#include "embed/kernels/gemm_product.h"
#include "embed/kernels/kernel_set.h"
#include "tools/kernel_testing.h"

namespace {

// A float buffer on a 64-byte boundary (one cache line, one AVX-512 vector) of its own.
class AlignedFloats {
public:
    explicit AlignedFloats(std::size_t count) : size_(count) {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const std::size_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
        auto* p = static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
        if (p == nullptr) throw std::bad_alloc();
        data_.reset(p, [](float* q) { std::free(q); });  // frees p itself should this throw
    }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::shared_ptr<float> data_;
    std::size_t size_ = 0;
};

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
        pack_panels(w.data(), 1, s.k, s.k, s.n, packed.back().data());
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

// Seconds per product of m rows, `calls` calls, each over the next copy of the weights (the
// copies are taken in turn across calls of this function too); the fastest call counts. The
// pool's members split each product.
double time_projection(const KernelSet& kernels, const GemmConfig& config, WorkerPool& pool, const Shape& s,
                       const std::vector<AlignedFloats>& copies, std::size_t m, int calls) {
    static std::size_t next = 0;
    const auto a = filled(m * s.k, 1);
    std::vector<float> out(m * s.n);
    return fastest_in_region(pool, calls, [&](WorkerTeam& team) {
        const float* weights = copies[next % copies.size()].data();
        gemm_packed_block(kernels, config, team.index(), gemm_parts(m, s.n, s.k, team.size()), a.data(), s.k, m,
                          weights, s.k, s.n, out.data(), s.n);
        team.barrier();
        if (team.index() == 0) ++next;
    });
}

// The two attention products of a head at n tokens and head size d: scores [n, n] = Q [n, d] × Kᵀ and
// context [n, d] = P [n, n] × V, operands in cache as in the forward pass. Seconds per head:
// every member of the pool computes one head of its own at the same time, as the encoder
// shares heads out.
double time_attention(const KernelSet& kernels, const GemmConfig& config, WorkerPool& pool, bool scores, std::size_t n,
                      std::size_t d, int runs) {
    const std::size_t k = scores ? d : n;
    const std::size_t outputs = scores ? n : d;
    const auto a = filled(n * k, 3);
    const auto w = filled(outputs * k, 4);
    std::vector<float> packed(packed_panel_floats(k, outputs));
    pack_panels(w.data(), 1, k, k, outputs, packed.data());
    std::vector<std::vector<float>> out(pool.size(), std::vector<float>(n * outputs));
    const double t = fastest_in_region(pool, runs * 200, [&](WorkerTeam& team) {
        gemm_packed_block(kernels, config, 0, 1, a.data(), k, n, packed.data(), k, outputs, out[team.index()].data(),
                          outputs);
    });
    return t / static_cast<double>(pool.size());
}

double peak_of(const KernelSet& kernels, const Limits& l) {
    if (std::strcmp(kernels.name, "avx512") == 0) return l.peak512;
    if (std::strcmp(kernels.name, "avx2") == 0) return l.peak256;
    return 0.0;
}

std::string describe(const GemmConfig& c) {
    char text[128];
    std::snprintf(text, sizeof text, "%ux%u prefetch %d kc %s l1 %u%% l2 %u%%", c.tile.rows, c.tile.vectors,
                  c.prefetch ? 1 : 0, c.kc == KC_FROM_L1 ? "L1" : std::to_string(c.kc).c_str(), c.l1_percent,
                  c.l2_percent);
    return text;
}

// The configuration as a C++ initializer, for a row of the table.
std::string initializer(const GemmConfig& c) {
    char text[96];
    std::snprintf(text, sizeof text, "{{%u, %u}, %s, %s, %u, %u}", c.tile.rows, c.tile.vectors,
                  c.prefetch ? "true" : "false", c.kc == KC_FROM_L1 ? "KC_FROM_L1" : std::to_string(c.kc).c_str(),
                  c.l1_percent, c.l2_percent);
    return text;
}

void print_choice() {
    const CpuIdentity& id = cpu_identity();
    const CpuCaches& caches = cpu_caches();
    std::printf("cpu %s family %u model %u, L1d %zu KiB, L2 %zu KiB\n", id.vendor, id.family, id.model,
                caches.l1d / 1024, caches.l2 / 1024);
    std::printf("gemm_tune %s\n", gemm_tuning_enabled() ? "on" : "off [EMBED_GEMM_TUNE]");
    const KernelSetList sets = known_kernels();
    for (std::size_t si = 0; si < sets.count; ++si) {
        const KernelSet& kernels = *sets.sets[si];
        if (!kernel_set_supported(kernels)) continue;
        const GemmConfigRow& row = gemm_config_row(kernels);
        std::printf("gemm_config %s %s%s\n", kernels.name, row.name,
                    gemm_config_requested() != nullptr ? " [EMBED_GEMM_CONFIG]" : "");
        for (GemmUse use : GEMM_USES)
            std::printf("gemm_config %s %s %s\n", kernels.name, gemm_use_name(use), describe(row.configs[use]).c_str());
    }
}

// The tuner as the encoder runs it (gemm_product.h): a product prepared from the set's row for
// this CPU, called on the shape until it settles, the projections over the next copy of the
// weights each call, for at most 20,000 calls or 5 s. Returns the configuration it keeps (or,
// not settled by then, the one it would run next); `calls` the calls it took.
GemmConfig tuned_pick(const KernelSet& kernels, GemmUse use, const Shape* projection,
                      const std::vector<AlignedFloats>* copies, std::size_t rows, std::size_t d, std::size_t& calls) {
    const std::size_t k = projection != nullptr ? projection->k : use == GemmUse::SCORES ? d : rows;
    const std::size_t n = projection != nullptr ? projection->n : use == GemmUse::SCORES ? rows : d;
    const std::size_t fixed_k = use == GemmUse::CONTEXT ? 0 : k;
    const GemmProducts products(kernels, use, gemm_config_row(kernels).configs[use], fixed_k, gemm_tuning());
    const GemmProduct& product = products.rows(rows);
    const auto a = filled(rows * k, 1);
    std::vector<float> own_b;
    if (projection == nullptr) {
        own_b.resize(packed_panel_floats(k, n));
        const auto w = filled(n * k, 4);
        pack_panels(w.data(), 1, k, k, n, own_b.data());
    }
    std::vector<float> out(rows * n);
    calls = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!product.settled() && calls < 20000 && (calls % 64 != 0 || std::chrono::steady_clock::now() < until)) {
        const float* b = projection != nullptr ? (*copies)[calls % copies->size()].data() : own_b.data();
        product.run(0, 1, a.data(), k, rows, b, k, n, out.data(), n);
        ++calls;
    }
    return product.candidate(product.next());
}

// One product shape of the encoder: a projection (weights streamed from memory, a new copy each
// call) or one head's attention product (operands in cache).
struct TuneShape {
    std::string name;
    const Shape* projection;  // null for attention
    bool scores;
    std::size_t rows, d;
    double flops;
};

// --tune: every tile shape the kernel set offers, with and without prefetch, over the whole
// inner index and in k blocks (from L1, and of at most 256), timed on every product shape of
// the encoder at 8 .. 512 rows, in rounds (each candidate once per round, the fastest call
// counts), so that a drift of the machine's speed touches every candidate alike. The winner is
// the candidate with the smallest geometric mean of its time over the best time, shape by shape,
// one for each use (projections, attention scores, attention context); the shapes' own winners
// are printed too. Returns the winners as the kernel set's entry of a table row.
std::string tune(const KernelSet& kernels, double peak, int rounds) {
    std::vector<GemmConfig> candidates;
    const GemmTileList tiles = kernels.gemm_tiles();
    for (std::size_t t = 0; t < tiles.count; ++t)
        for (bool prefetch : {true, false})
            for (std::uint16_t kc : {std::uint16_t{0}, KC_FROM_L1, std::uint16_t{256}})
                for (std::uint8_t l2 : {std::uint8_t{37}})
                    candidates.push_back(GemmConfig{tiles.shapes[t], prefetch, kc, 50, l2});
    std::vector<TuneShape> shapes;
    const std::size_t rows[] = {8, 16, 32, 128, 512};
    for (const Shape& s : PROJECTIONS)
        for (std::size_t m : rows)
            shapes.push_back({std::string(s.name) + "_" + std::to_string(s.n) + "x" + std::to_string(s.k), &s, false, m,
                              0, 2.0 * static_cast<double>(m * s.n * s.k)});
    for (std::size_t d : {32u, 64u})
        for (bool scores : {true, false})
            for (std::size_t n : rows)
                shapes.push_back({std::string(scores ? "attention_scores_d" : "attention_context_d") + std::to_string(d),
                                  nullptr, scores, n, d, 2.0 * static_cast<double>(n * n * d)});
    // seconds[shape][candidate]
    std::vector<std::vector<double>> seconds(shapes.size(), std::vector<double>(candidates.size(), 1e30));
    // The tuner's pick per shape, as an index into candidates (candidates.size() when absent).
    std::vector<std::size_t> picks(shapes.size(), candidates.size());
    std::vector<GemmConfig> pick_configs(shapes.size());
    WorkerPool one(1);
    const Shape* copies_of = nullptr;
    std::vector<AlignedFloats> copies;
    for (std::size_t si = 0; si < shapes.size(); ++si) {
        const TuneShape& ts = shapes[si];
        if (ts.projection != nullptr && ts.projection != copies_of) {
            copies.clear();
            copies = weight_copies(*ts.projection);
            copies_of = ts.projection;
        }
        std::size_t calls = 0;
        const GemmUse shape_use = ts.projection != nullptr ? GemmUse::PROJECTION : ts.scores ? GemmUse::SCORES : GemmUse::CONTEXT;
        pick_configs[si] = tuned_pick(kernels, shape_use, ts.projection, &copies, ts.rows, ts.d, calls);
        for (std::size_t ci = 0; ci < candidates.size(); ++ci)
            if (describe(candidates[ci]) == describe(pick_configs[si])) picks[si] = ci;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
                const double t =
                    ts.projection != nullptr
                        ? time_projection(kernels, candidates[ci], one, *ts.projection, copies, ts.rows, 3)
                        : time_attention(kernels, candidates[ci], one, ts.scores, ts.rows, ts.d, 1);
                seconds[si][ci] = std::min(seconds[si][ci], t);
            }
        }
    }
    std::printf("# tune %s: %zu candidates, %zu shapes, %d rounds; per shape the fastest candidate\n", kernels.name,
                candidates.size(), shapes.size(), rounds);
    // log_sum[use][candidate], in the order of GEMM_USES.
    constexpr std::size_t USES = std::size(GEMM_USES);
    std::vector<double> log_sum[USES];
    for (auto& sums : log_sum) sums.assign(candidates.size(), 0.0);
    std::size_t shape_count[USES] = {};
    for (std::size_t si = 0; si < shapes.size(); ++si) {
        const std::size_t use = shapes[si].projection != nullptr ? 0 : shapes[si].scores ? 1 : 2;
        std::size_t best = 0;
        for (std::size_t ci = 0; ci < candidates.size(); ++ci)
            if (seconds[si][ci] < seconds[si][best]) best = ci;
        for (std::size_t ci = 0; ci < candidates.size(); ++ci)
            log_sum[use][ci] += std::log(seconds[si][ci] / seconds[si][best]);
        ++shape_count[use];
        std::printf("tune %s %s %zu best %s %.1f GFLOP/s %.0f%%", kernels.name, shapes[si].name.c_str(),
                    shapes[si].rows, describe(candidates[best]).c_str(), shapes[si].flops / seconds[si][best] * 1e-9,
                    100.0 * shapes[si].flops / seconds[si][best] * 1e-9 / peak);
        // The tuner's pick on this shape, timed in the same rounds as every candidate.
        if (picks[si] < candidates.size())
            std::printf(" | tuner %s %.3fx the best\n", describe(candidates[picks[si]]).c_str(),
                        seconds[si][picks[si]] / seconds[si][best]);
        else
            std::printf(" | tuner %s (not among these)\n", describe(pick_configs[si]).c_str());
    }
    std::string entry = "{";
    for (std::size_t use = 0; use < USES; ++use) {
        const char* what = gemm_use_name(GEMM_USES[use]);
        std::vector<std::size_t> order(candidates.size());
        for (std::size_t ci = 0; ci < order.size(); ++ci) order[ci] = ci;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t x, std::size_t y) { return log_sum[use][x] < log_sum[use][y]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(order.size(), 8); ++i)
            std::printf("tune %s %s rank %zu %s: %.3fx the best per shape (geometric mean)\n", kernels.name, what,
                        i + 1, describe(candidates[order[i]]).c_str(),
                        std::exp(log_sum[use][order[i]] / static_cast<double>(shape_count[use])));
        entry += (use == 0 ? "" : ", ") + initializer(candidates[order[0]]);
    }
    return entry + "}";
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool tuning = false;
    const char* against = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--tune") == 0) tuning = true;
        else if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc) against = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_engine [--quick] [--tune] [--against ROW]\n");
            return 2;
        }
    }
    if (!gemm_config_request_known()) {
        std::fprintf(stderr, "EMBED_GEMM_CONFIG=%s names no row of the product configuration table\n",
                     gemm_config_requested());
        return 2;
    }
    const int runs = quick ? 1 : 3;
    print_choice();
    const Limits limits = measure_limits(quick ? 20 : 60);
    std::printf("peak_gflops_512 %.1f\npeak_gflops_256 %.1f\nread_gb_s %.1f\n", limits.peak512, limits.peak256,
                limits.bandwidth);
    const KernelSetList known = known_kernels();
    if (tuning) {
        std::printf("# the rows to add to the table in embed/kernels/gemm_config.cpp (name them; widen the models)\n");
        const CpuIdentity& id = cpu_identity();
        for (std::size_t si = 0; si < known.count; ++si) {
            const KernelSet& kernels = *known.sets[si];
            if (!kernel_set_supported(kernels) || std::strcmp(kernels.name, "scalar") == 0) continue;
            const std::string entry = tune(kernels, peak_of(kernels, limits), quick ? 2 : 5);
            std::printf("tune row {\"?\", \"%s\", 0x%X, 0x%X, 0x%X, \"%s\", %s}\n", id.vendor, id.family, id.model,
                        id.model, kernels.name, entry.c_str());
        }
        return 0;
    }

    const std::size_t rows[] = {8, 16, 32, 128, 512};
    WorkerPool one(1);
    WorkerPool two(2);
    std::printf("# product  set  shape  rows  GFLOP/s  %%peak  weight-GB/s  %%read-bandwidth  (one worker, the tuner's "
                "pick) | the row's configuration, GFLOP/s, pick/row | two workers and speed-up\n");
    for (std::size_t si = 0; si < known.count; ++si) {
        const KernelSet& kernels = *known.sets[si];
        if (!kernel_set_supported(kernels) || std::strcmp(kernels.name, "scalar") == 0) continue;
        const double peak = peak_of(kernels, limits);
        // What the pick is compared with: the named row, or the set's row for this CPU.
        const GemmConfigRow* row = against != nullptr ? gemm_config_row_named(against, kernels) : &gemm_config_row(kernels);
        if (row == nullptr) {
            std::fprintf(stderr, "no row %s for the %s kernel set\n", against, kernels.name);
            return 2;
        }
        // The pick and the row's configuration, timed in alternating rounds (the machine's drift
        // touches both alike); the fastest call of each counts.
        auto paired = [&](auto&& time_with, const GemmConfig& pick, const GemmConfig& fixed) {
            double tp = 1e30, tr = 1e30;
            for (int round = 0; round < 3; ++round) {
                tp = std::min(tp, time_with(pick));
                tr = std::min(tr, time_with(fixed));
            }
            return std::pair{tp, tr};
        };

        for (const Shape& s : PROJECTIONS) {
            const auto copies = weight_copies(s);
            for (std::size_t m : rows) {
                const double flops = 2.0 * static_cast<double>(m * s.n * s.k);
                const double bytes = static_cast<double>(s.n * s.k * sizeof(float));
                const int calls = runs * static_cast<int>(copies.size());
                std::size_t tuning_calls = 0;
                const GemmConfig pick = tuned_pick(kernels, GemmUse::PROJECTION, &s, &copies, m, 0, tuning_calls);
                const auto [t1, tr] = paired(
                    [&](const GemmConfig& c) { return time_projection(kernels, c, one, s, copies, m, calls); }, pick,
                    row->configs.projection);
                const double t2 = time_projection(kernels, pick, two, s, copies, m, calls);
                std::printf("tuned %s %s_%zux%zu %zu %s after %zu calls\n", kernels.name, s.name, s.n, s.k, m,
                            describe(pick).c_str(), tuning_calls);
                std::printf("product %s %s_%zux%zu %zu %.1f %.0f%% %.1f %.0f%% | %s %.1f %.3fx | 2w %.1f %.2fx\n",
                            kernels.name, s.name, s.n, s.k, m, flops / t1 * 1e-9, 100.0 * flops / t1 * 1e-9 / peak,
                            bytes / t1 * 1e-9, 100.0 * bytes / t1 * 1e-9 / limits.bandwidth, row->name,
                            flops / tr * 1e-9, tr / t1, flops / t2 * 1e-9, t1 / t2);
            }
        }
        for (bool scores : {true, false}) {
            const GemmUse use = scores ? GemmUse::SCORES : GemmUse::CONTEXT;
            for (std::size_t n : rows) {
                const double flops = 2.0 * static_cast<double>(n * n * 32);
                std::size_t tuning_calls = 0;
                const GemmConfig pick = tuned_pick(kernels, use, nullptr, nullptr, n, 32, tuning_calls);
                const auto [t1, tr] = paired(
                    [&](const GemmConfig& c) { return time_attention(kernels, c, one, scores, n, 32, runs); }, pick,
                    row->configs[use]);
                const double t2 = time_attention(kernels, pick, two, scores, n, 32, runs);
                const char* name = scores ? "attention_scores_nxn_d32" : "attention_context_nx32_n";
                std::printf("tuned %s %s %zu %s after %zu calls\n", kernels.name, name, n, describe(pick).c_str(),
                            tuning_calls);
                std::printf("product %s %s %zu %.1f %.0f%% - - | %s %.1f %.3fx | 2w %.1f %.2fx\n", kernels.name, name,
                            n, flops / t1 * 1e-9, 100.0 * flops / t1 * 1e-9 / peak, row->name, flops / tr * 1e-9,
                            tr / t1, flops / t2 * 1e-9, t1 / t2);
            }
        }
    }
    return 0;
}
