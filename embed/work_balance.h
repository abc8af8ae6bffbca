// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// How the members of a team share the rows of a forward pass's steps split by rows: in proportion
// to each member's speed, measured over all the steps they share. On a shared host one core may
// run 15-35 % slower than its sibling for minutes at a time (a neighbour on the host), and with
// even shares the faster member waits for the slower one at every barrier. Which member computes
// a row changes no bit (every element's arithmetic is the same on any thread), so the shares may
// follow the measurements freely; they only have to be the same for every member throughout a
// pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/worker_pool.h"

class WorkBalance {
public:
    // Teams of more members than this share evenly.
    static constexpr std::size_t MAX_MEMBERS = 8;
    // A pass in which some member worked less than this says too little about the members'
    // speeds to move the shares.
    static constexpr std::uint64_t MIN_OBSERVED_NS = 200'000;
    // No member's weight strays beyond this factor of the even share in either direction, so a
    // member interrupted during one pass is not left idle in the next.
    static constexpr double MAX_SKEW = 2.0;
    // Weights all within this fraction of even share evenly: the measurements of two equal cores
    // differ by a few per cent from pass to pass, and following them would only cut attention
    // blocks and norm vectors into ragged pieces.
    static constexpr double EVEN_WITHIN = 0.05;

    // Member `member`'s part of `count` rows, shared among `members`: contiguous ranges in member
    // order that cover every row once, sized in proportion to the weights.
    WorkerTeam::Range share(std::size_t member, std::size_t members, std::size_t count) const;

    // What one member did in a pass's shared steps: the work it did, in any unit common to the
    // members (a member that does half of a step of cost c counts c / 2), summed, and the time it
    // spent on it, without its waits at barriers. On a cache line of its own: each member adds to
    // its own while the others add to theirs.
    struct alignas(64) Work {
        double work = 0;
        std::uint64_t busy_ns = 0;
    };
    // Moves the weights a quarter of the way towards the members' measured speeds (work per
    // nanosecond), unless pinned, the team has more than MAX_MEMBERS members, or some member of
    // it did no work or worked less than MIN_OBSERVED_NS.
    void observe(std::span<const Work> members);

    // Fixed weights, one per member of a team of weights.size() members, that observe() leaves
    // alone (tests); unpin() returns to even weights that follow the measurements.
    void pin(std::span<const double> weights);
    void unpin();

    // The shares of the passes the calling thread runs.
    static WorkBalance& of_this_thread();

private:
    void even(std::size_t members);

    std::array<double, MAX_MEMBERS> weight_{};
    std::size_t members_ = 0;  // the team size the weights are for; another size shares evenly
    bool pinned_ = false;
};
