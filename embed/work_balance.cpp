// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/work_balance.h"

#include <algorithm>
#include <cmath>

// Neighbouring members compute their common boundary from the same weights in the same way, so
// their ranges meet without gap or overlap. With weights 1.2 and 0.8 and 10 rows, the inner
// boundary is lround(10 * 0.6) = 6, giving rows 0-6 and 6-10.
WorkerTeam::Range WorkBalance::share(std::size_t member, std::size_t members, std::size_t count) const {
    auto even_share = [&] { return WorkerTeam::Range{member * count / members, (member + 1) * count / members}; };
    if (members != members_ || members > MAX_MEMBERS) return even_share();
    double total = 0;
    for (std::size_t m = 0; m < members; ++m) total += weight_[m];
    const double mean = total / static_cast<double>(members);
    bool uneven = false;
    for (std::size_t m = 0; m < members; ++m) uneven = uneven || std::abs(weight_[m] - mean) > EVEN_WITHIN * mean;
    if (!uneven) return even_share();
    // Each boundary is the rounded share of the weights before it; the last is `count` itself.
    auto boundary = [&](std::size_t m) -> std::size_t {
        if (m == 0) return 0;
        if (m == members) return count;
        double before = 0;
        for (std::size_t i = 0; i < m; ++i) before += weight_[i];
        return std::min(count, static_cast<std::size_t>(std::lround(static_cast<double>(count) * (before / total))));
    };
    return {boundary(member), boundary(member + 1)};
}

void WorkBalance::observe(std::span<const Work> members) {
    const std::size_t n = members.size();
    if (pinned_ || n < 2 || n > MAX_MEMBERS) return;
    // Weights measured for another team size mean nothing here, so they restart at 1, even if this
    // pass is then discarded below.
    if (n != members_) even(n);
    std::array<double, MAX_MEMBERS> speed{};
    double total = 0;
    for (std::size_t m = 0; m < n; ++m) {
        // Returning here leaves every weight as it was, since none is written until all members
        // have passed.
        if (members[m].busy_ns < MIN_OBSERVED_NS || !(members[m].work > 0)) return;
        speed[m] = members[m].work / static_cast<double>(members[m].busy_ns);
        total += speed[m];
    }
    // Weights are kept summing to the team's size: 1 is an even share.
    for (std::size_t m = 0; m < n; ++m) {
        // Speeds 3 and 1 measure as 1.5 and 0.5, which move weights of 1 to 1.125 and 0.875.
        const double measured = speed[m] * static_cast<double>(n) / total;
        weight_[m] = std::clamp(0.75 * weight_[m] + 0.25 * measured, 1.0 / MAX_SKEW, MAX_SKEW);
    }
}

// The weights may have any scale, since share() divides by their total.
void WorkBalance::pin(std::span<const double> weights) {
    members_ = std::min(weights.size(), MAX_MEMBERS);
    std::copy_n(weights.begin(), members_, weight_.begin());
    pinned_ = true;
}

void WorkBalance::unpin() {
    pinned_ = false;
    even(members_);
}

void WorkBalance::even(std::size_t members) {
    members_ = members;
    weight_.fill(1.0);
}

WorkBalance& WorkBalance::of_this_thread() {
    // One instance per thread needs no lock, but a pool worker calling this gets its own weights,
    // not those of the thread running the pass.
    thread_local WorkBalance balance;
    return balance;
}
