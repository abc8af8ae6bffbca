// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// How the members of a team share the rows of the steps a forward pass splits by rows: in
// proportion to each member's measured speed. On a shared host one core may run 15-35 % slower
// than its sibling for minutes at a time (a neighbour on the host), and with even shares the
// faster member waits for the slower one at every barrier. Which member computes a row changes
// no bit (every row's arithmetic is the same on any thread), so the shares may follow the
// measurements freely; they only have to be the same for every member throughout a pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/worker_pool.h"

class RowBalance {
public:
    // Teams of more members than this share rows evenly.
    static constexpr std::size_t MAX_MEMBERS = 8;
    // A pass in which some member worked less than this on its rows says too little about the
    // members' speeds to move the shares (a pass of a few tokens splits only its normalisations
    // by rows).
    static constexpr std::uint64_t MIN_OBSERVED_NS = 200'000;
    // No member's weight strays beyond this factor of the even share in either direction, so a
    // member interrupted during one pass is not left idle in the next.
    static constexpr double MAX_SKEW = 2.0;

    // Member `member`'s rows of `count`, shared among `members`: contiguous ranges in member
    // order that cover every row once, sized in proportion to the weights.
    WorkerTeam::Range rows(std::size_t member, std::size_t members, std::size_t count) const;

    // What one member did in a pass's row-split steps: the rows it computed (summed over the
    // steps) and the time it spent computing them, without its waits at barriers. On a cache line
    // of its own: each member adds to its own while the others add to theirs.
    struct alignas(64) Work {
        std::uint64_t rows = 0;
        std::uint64_t busy_ns = 0;
    };
    // Moves the weights a quarter of the way towards the members' measured speeds (rows per nanosecond),
    // unless pinned, the team has more than MAX_MEMBERS members, or some member of it worked
    // less than MIN_OBSERVED_NS.
    void observe(std::span<const Work> members);

    // Fixed weights, one per member of a team of weights.size() members, that observe() leaves
    // alone (tests); unpin() returns to even weights that follow the measurements.
    void pin(std::span<const double> weights);
    void unpin();

    // The shares of the passes the calling thread runs.
    static RowBalance& of_this_thread();

private:
    void even(std::size_t members);

    std::array<double, MAX_MEMBERS> weight_{};
    std::size_t members_ = 0;  // the team size the weights are for; another size starts even
    bool pinned_ = false;
};
