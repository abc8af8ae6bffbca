// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// A product of the encoder with its plan resolved once, tuning itself while it serves.
//
// Each product an encoder runs (a projection, the attention scores or context) in each class of
// row counts is one GemmProduct, made when the encoder is prepared: its candidates are exact
// configurations of the kernel set, resolved to the compiled tile functions that run them, the
// table's row first (the seed). While it serves, its first calls rotate through the candidates,
// each call timed with cpu_ticks() (per multiply-add, so calls of other sizes in the class
// compare); a candidate whose fastest call is slower than 1.25x the fastest of any is dropped
// after its second call (not its first: one call can be slow for reasons of its own), those
// within a few per cent of the fastest are timed some more (a minimum of three calls ranks
// near-equals by the machine's noise); when every candidate left has its samples, those left
// are all timed once more in a final round of the same rules, and the fastest in it is fixed for
// the life of the process. After that a call reads one atomic word and runs: no lookup, no
// timing. Every candidate computes the same bits (gemm.h), so answers never depend on the pick,
// on the order of calls or on the clock.
//
// The first call of a product runs the seed untimed: it is the first to touch its output's
// pages and its tile's code, which would count against whichever candidate ran it.
//
// Two members of a parallel region call the same product at the same time, each with its own
// block: each runs the candidate the shared state names when it starts (possibly one apart, which
// is harmless), times its own block, and hands the sample over only if no other member is
// recording one just then (a try-lock); the choice is published with one atomic store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "embed/kernels/gemm.h"

// How a product tunes itself.
struct GemmTuning {
    bool enabled = true;                      // false: the seed runs, nothing is timed
    unsigned long long (*clock)() = cpu_ticks;  // ticks; tests give a clock of their own
    unsigned samples = 3;                     // timed calls per candidate before the choice
    double keep_within = 1.25;                // a candidate slower than this × the fastest is dropped (from two samples)
    // A candidate within this × the fastest is a close contender: it is timed until it has
    // close_samples, so that the pick among near-equals rests on more than a few calls.
    double close_within = 1.05;
    unsigned close_samples = 8;
    double budget = 0.05;  // the excess of trying candidates, at most this share of the time tuning so far
};
// The tuning of this process: enabled unless EMBED_GEMM_TUNE=off.
GemmTuning gemm_tuning();

// Row counts of a product in classes whose best tile may differ: 1-15, 16-63 and 64 or more.
inline constexpr std::size_t GEMM_ROW_CLASSES = 3;
std::size_t gemm_row_class(std::size_t rows);
const char* gemm_row_class_name(std::size_t row_class);

// The candidates for a product of a kernel set, the seed first, then: every tile the set is
// instantiated for (each fills the set's register budget with accumulators) with the seed's
// blocks, with the seed's prefetch and then without (or with) it; for a projection, the seed's
// tile with the inner index blocked to what the L1 data cache holds (or whole, when the seed
// blocks it), when that differs for inner length k. False when the set is not instantiated for the seed's
// tile (the table row cannot run).
bool gemm_candidates(const KernelSet& kernels, GemmUse use, const GemmConfig& seed, std::size_t k,
                     std::vector<GemmChoice>& out);

class GemmProduct {
public:
    // candidates: at least one, the seed first. k: the inner length of every call (its plans are
    // resolved now), or 0 when it varies (resolved per call).
    GemmProduct(std::vector<GemmChoice> candidates, std::size_t k, const GemmTuning& tuning);
    GemmProduct(const GemmProduct&) = delete;
    GemmProduct& operator=(const GemmProduct&) = delete;

    // Block `part` of `parts` of C [m, n] = A [m, k] × packed B, plus the bias [n] when there is
    // one (gemm_packed_block), with the candidate of this call; timed while the product tunes.
    void run(std::size_t part, std::size_t parts, const float* a, std::size_t lda, std::size_t m,
             const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc,
             const float* bias = nullptr) const;

    std::size_t candidate_count() const { return choices_.size(); }
    const GemmConfig& candidate(std::size_t i) const { return choices_[i].choice.config; }
    // The candidate the next call runs; once settled(), the one kept.
    std::size_t next() const { return state_.load(std::memory_order_acquire) & INDEX; }
    bool settled() const { return (state_.load(std::memory_order_acquire) & SETTLED) != 0; }
    // Calls timed so far, and candidates dropped as too slow.
    std::size_t timed_calls() const;
    std::size_t dropped() const;
    // Ticks of the timed calls, and what the calls that tried a candidate ran over the incumbent's
    // speed (the cost of tuning, at most about `budget` of the ticks and one call).
    double timed_ticks() const;
    double excess_ticks() const;

private:
    struct Resolved {
        GemmChoice choice;
        GemmPlan plan;  // for k_, when k_ != 0
    };
    struct Samples {
        double fastest = 0.0;  // ticks per multiply-add
        unsigned count = 0;
        bool dropped = false;
    };
    static constexpr std::uint32_t SETTLED = 0x80000000u;
    static constexpr std::uint32_t INDEX = 0x7FFFFFFFu;

    void record(std::size_t index, unsigned long long ticks, double multiply_adds) const;
    // The samples a candidate is timed for: `samples`, or `close_samples` while it is within
    // `close_within` of the incumbent (under record_).
    unsigned wanted(const Samples& s) const;

    std::vector<Resolved> choices_;  // fixed after construction
    std::size_t k_;
    GemmTuning tuning_;
    mutable std::atomic<std::uint32_t> state_;
    mutable std::atomic<bool> warmed_{false};  // the untimed first call has started
    mutable std::mutex record_;           // guards samples_ and timed_
    mutable std::vector<Samples> samples_;
    mutable std::size_t timed_ = 0;
    mutable std::size_t incumbent_ = 0;  // the fastest so far (the seed before any sample)
    mutable bool final_ = false;         // the candidates left are being timed again
    mutable double ticks_ = 0.0;         // of every timed call
    mutable double excess_ = 0.0;        // of the calls that tried another candidate than the incumbent
};

// One product in each class of row counts, each tuning on its own.
class GemmProducts {
public:
    // Stops the process when the kernel set is not instantiated for the seed's tile: a table row
    // that cannot run is refused when the first encoder is prepared. Throws bad_alloc.
    GemmProducts(const KernelSet& kernels, GemmUse use, const GemmConfig& seed, std::size_t k,
                 const GemmTuning& tuning);
    const GemmProduct& rows(std::size_t m) const { return *classes_[gemm_row_class(m)]; }
    const GemmProduct& of_class(std::size_t row_class) const { return *classes_[row_class]; }

private:
    std::unique_ptr<GemmProduct> classes_[GEMM_ROW_CLASSES];
};
