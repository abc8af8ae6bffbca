// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/kernels/gemm_product.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "embed/kernels/kernel_set.h"

namespace {

bool same_config(const GemmConfig& a, const GemmConfig& b) {
    return a.tile.rows == b.tile.rows && a.tile.vectors == b.tile.vectors && a.prefetch == b.prefetch &&
           a.kc == b.kc && a.l1_percent == b.l1_percent && a.l2_percent == b.l2_percent;
}

}  // namespace

GemmTuning gemm_tuning() {
    GemmTuning tuning;
    tuning.enabled = gemm_tuning_enabled();
    return tuning;
}

std::size_t gemm_row_class(std::size_t rows) { return rows < 16 ? 0 : rows < 64 ? 1 : 2; }

const char* gemm_row_class_name(std::size_t row_class) {
    switch (row_class) {
        case 0: return "1-15";
        case 1: return "16-63";
        case 2: return "64+";
    }
    return "?";
}

bool gemm_candidates(const KernelSet& kernels, GemmUse use, const GemmConfig& seed, std::size_t k,
                     std::vector<GemmChoice>& out) {
    out.clear();
    GemmChoice choice{};
    if (!gemm_choice(kernels, seed, choice)) return false;
    out.push_back(choice);
    auto add = [&](const GemmConfig& config) {
        for (const GemmChoice& c : out)
            if (same_config(c.config, config)) return;
        if (gemm_choice(kernels, config, choice)) out.push_back(choice);
    };
    const GemmTileList tiles = kernels.gemm_tiles();
    for (bool prefetch : {seed.prefetch, !seed.prefetch}) {
        for (std::size_t t = 0; t < tiles.count; ++t) {
            GemmConfig other = seed;
            other.tile = tiles.shapes[t];
            other.prefetch = prefetch;
            add(other);
        }
    }
    if (use == GemmUse::PROJECTION && k != 0) {
        GemmConfig blocked = seed;
        blocked.kc = seed.kc == 0 ? KC_FROM_L1 : 0;
        const CpuCaches& caches = cpu_caches();
        if (gemm_plan(blocked, caches, k, tiles.lanes).kc != gemm_plan(seed, caches, k, tiles.lanes).kc) add(blocked);
    }
    return true;
}

GemmProduct::GemmProduct(std::vector<GemmChoice> candidates, std::size_t k, const GemmTuning& tuning)
    : k_(k), tuning_(tuning), state_(0), samples_(candidates.size()) {
    choices_.reserve(candidates.size());
    for (const GemmChoice& c : candidates)
        choices_.push_back({c, k != 0 ? gemm_plan(c.config, cpu_caches(), k, c.lanes) : GemmPlan{}});
    if (!tuning_.enabled || choices_.size() <= 1 || tuning_.samples == 0) state_.store(SETTLED);
}

void GemmProduct::run(std::size_t part, std::size_t parts, const float* a, std::size_t lda, std::size_t m,
                      const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc,
                      const float* bias) const {
    const std::uint32_t state = state_.load(std::memory_order_acquire);
    const Resolved& r = choices_[state & INDEX];
    const GemmPlan plan = k == k_ ? r.plan : gemm_plan(r.choice.config, cpu_caches(), k, r.choice.lanes);
    if ((state & SETTLED) != 0 || !warmed_.exchange(true, std::memory_order_relaxed)) {
        gemm_packed_block(r.choice, plan, part, parts, a, lda, m, packed_b, k, n, c, ldc, bias);
        return;
    }
    const GemmBlock block = gemm_block_extent(part, parts, m, n);
    const unsigned long long start = tuning_.clock();
    gemm_packed_block(r.choice, plan, part, parts, a, lda, m, packed_b, k, n, c, ldc, bias);
    const unsigned long long end = tuning_.clock();
    if (block.empty() || k == 0 || end <= start) return;
    const double multiply_adds = static_cast<double>(block.row_end - block.row_begin) *
                                 static_cast<double>(block.column_end - block.column_begin) * static_cast<double>(k);
    record(state & INDEX, end - start, multiply_adds);
}

unsigned GemmProduct::wanted(const Samples& s) const {
    // The incumbent is the fastest candidate with a sample; none yet: every candidate is close.
    const Samples& incumbent = samples_[incumbent_];
    const bool close = s.count == 0 || incumbent.count == 0 || s.fastest <= tuning_.close_within * incumbent.fastest;
    return close && tuning_.close_samples > tuning_.samples ? tuning_.close_samples : tuning_.samples;
}

void GemmProduct::record(std::size_t index, unsigned long long ticks, double multiply_adds) const {
    std::unique_lock<std::mutex> lock(record_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another member is recording: this sample is let go
    if ((state_.load(std::memory_order_relaxed) & SETTLED) != 0) return;
    Samples& mine = samples_[index];
    if (mine.dropped) return;  // a member that read the state before the drop
    const double per = static_cast<double>(ticks) / multiply_adds;
    // A call that tried another candidate than the incumbent costs what it ran over the
    // incumbent's speed (nothing when the incumbent has no sample yet, or this one was faster).
    ticks_ += static_cast<double>(ticks);
    const Samples& incumbent = samples_[incumbent_];
    if (index != incumbent_ && incumbent.count > 0 && per > incumbent.fastest)
        excess_ += (per - incumbent.fastest) * multiply_adds;
    ++timed_;
    // A candidate keeps only the samples it wants (the incumbent runs on while the budget is
    // spent, and a minimum of more samples would favour it).
    if (mine.count < wanted(mine)) {
        mine.fastest = mine.count == 0 || per < mine.fastest ? per : mine.fastest;
        ++mine.count;
    }
    // The fastest so far, and every candidate too far behind it dropped (the fastest itself never
    // is), once it has two samples: one call alone can be slow for reasons of its own (a cold
    // line, an interrupt), and the seed's first timed call is slow that way often enough.
    std::size_t best = samples_.size();
    for (std::size_t i = 0; i < samples_.size(); ++i)
        if (!samples_[i].dropped && samples_[i].count > 0 && (best == samples_.size() || samples_[i].fastest < samples_[best].fastest))
            best = i;
    const unsigned judged = tuning_.samples < 2 ? tuning_.samples : 2;
    for (Samples& s : samples_)
        if (!s.dropped && s.count >= judged && s.fastest > tuning_.keep_within * samples_[best].fastest) s.dropped = true;
    incumbent_ = best;
    // The candidate left with the fewest samples (the first of them), until each has what it wants.
    auto fewest = [&] {
        std::size_t next = samples_.size();
        for (std::size_t i = 0; i < samples_.size(); ++i)
            if (!samples_[i].dropped && samples_[i].count < wanted(samples_[i]) &&
                (next == samples_.size() || samples_[i].count < samples_[next].count))
                next = i;
        return next;
    };
    std::size_t next = fewest();
    if (next == samples_.size() && !final_) {
        // The final round: every candidate left is timed again from scratch, all of them in one
        // stretch of calls, and only these samples decide. A process runs slower for its first
        // calls (cold caches, the clock speeding up), and the first round times the seed first
        // and the others later, some much later when the budget spaces their tries: a
        // comparison across that stretch favours whichever ran last.
        final_ = true;
        for (Samples& s : samples_) {
            if (s.dropped) continue;
            s.fastest = 0.0;
            s.count = 0;
        }
        next = fewest();
    }
    if (next == samples_.size()) {
        state_.store(static_cast<std::uint32_t>(best) | SETTLED, std::memory_order_release);
        return;
    }
    // It is tried while what trying has cost stays within the budget; meanwhile the incumbent runs.
    if (excess_ > tuning_.budget * ticks_) next = best;
    state_.store(static_cast<std::uint32_t>(next), std::memory_order_release);
}

std::size_t GemmProduct::timed_calls() const {
    std::lock_guard<std::mutex> lock(record_);
    return timed_;
}

double GemmProduct::timed_ticks() const {
    std::lock_guard<std::mutex> lock(record_);
    return ticks_;
}

double GemmProduct::excess_ticks() const {
    std::lock_guard<std::mutex> lock(record_);
    return excess_;
}

std::size_t GemmProduct::dropped() const {
    std::lock_guard<std::mutex> lock(record_);
    std::size_t count = 0;
    for (const Samples& s : samples_) count += s.dropped ? 1 : 0;
    return count;
}

GemmProducts::GemmProducts(const KernelSet& kernels, GemmUse use, const GemmConfig& seed, std::size_t k,
                           const GemmTuning& tuning) {
    std::vector<GemmChoice> candidates;
    if (!gemm_candidates(kernels, use, seed, k, candidates)) {
        std::fprintf(stderr, "the product configuration table names a %u x %u tile for the %s %s, which that kernel set "
                     "does not have\n", seed.tile.rows, seed.tile.vectors, kernels.name, gemm_use_name(use));
        std::abort();
    }
    for (auto& product : classes_) product = std::make_unique<GemmProduct>(candidates, k, tuning);
}
