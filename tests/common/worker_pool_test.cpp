// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPool, RunsEveryIndexExactlyOnce) {
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::size_t count : std::vector<std::size_t>{0, 1, 2, 3, 7, 100}) {
            std::vector<std::atomic<int>> hits(count);
            for (int round = 0; round < 20; ++round) pool.parallel_for(count, [&](std::size_t i) { hits[i]++; });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 20) << threads << " " << count << " " << i;
        }
    }
}

// Every worker takes part in every region, and only the workers: the caller computes nothing.
TEST(WorkerPool, RegionRunsOnceOnEveryWorkerAndNotOnTheCaller) {
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        for (int round = 0; round < 50; ++round) {
            std::vector<std::thread::id> ran(threads);
            std::vector<std::size_t> sizes(threads);
            pool.run([&](WorkerTeam& team) {
                ran[team.index()] = std::this_thread::get_id();
                sizes[team.index()] = team.size();
            });
            for (std::size_t i = 0; i < threads; ++i) {
                EXPECT_NE(ran[i], std::thread::id());
                EXPECT_NE(ran[i], std::this_thread::get_id());
                EXPECT_EQ(sizes[i], threads);
                for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ran[i], ran[j]);
            }
        }
    }
}

// What a member writes before a barrier is what every member reads after it, barrier after
// barrier; the shares of a count cover it once, in order.
TEST(WorkerPool, BarrierSeparatesTheStepsOfARegion) {
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        constexpr std::size_t STEPS = 200;
        constexpr std::size_t COUNT = 101;
        std::vector<std::size_t> values(COUNT, 0);
        std::atomic<int> wrong{0};
        pool.run([&](WorkerTeam& team) {
            const auto [begin, end] = team.share(COUNT);
            for (std::size_t step = 1; step <= STEPS; ++step) {
                // Each member bumps its share, then checks every element after the barrier, then
                // waits again before the next step writes.
                for (std::size_t i = begin; i < end; ++i) values[i] += 1;
                team.barrier();
                if (std::any_of(values.begin(), values.end(), [&](std::size_t v) { return v != step; })) ++wrong;
                team.barrier();
            }
        });
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](std::size_t v) { return v == STEPS; }));
    }
}

// Regions far enough apart that the workers fall asleep in between still run.
TEST(WorkerPool, WakesSleepingWorkers) {
    WorkerPool pool(2);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<int> members{0};
        pool.run([&](WorkerTeam&) { ++members; });
        EXPECT_EQ(members.load(), 2);
    }
}

TEST(WorkerPool, GlobalFallsBackToOneWorker) { EXPECT_GE(WorkerPool::global().size(), 1u); }

}  // namespace
