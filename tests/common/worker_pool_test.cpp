#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(WorkerPool, GlobalFallsBackToInline) { EXPECT_GE(WorkerPool::global().size(), 1u); }

}  // namespace
