// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/startup.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/worker_pool.h"

namespace {

// Checks the start-up calculations against tables of inputs and expected answers, then the one
// call that applies settings to the process. CPU counts map to worker threads, quota text to an
// optional CPU count, and an argument list to a value or an error message. The last test changes
// the environment, priority and global pool of the test process itself, and takes its expected
// thread count from functions the earlier tests check.
TEST(Startup, WorkerThreadsForCpuCount) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {4, 1}, {7, 1}, {8, 2}, {11, 2}, {64, 2}};
    for (const auto& [cpus, threads] : cases) EXPECT_EQ(worker_threads_for(cpus), threads) << cpus;
}

TEST(Startup, CgroupQuotas) {
    // The quota comes before the period, and the limit is their quotient rounded down but at least
    // one: 150000 over 100000 gives 1, and so does 50000 over 100000.
    EXPECT_EQ(cgroup_v2_cpu_limit("max 100000\n"), std::nullopt);
    EXPECT_EQ(cgroup_v2_cpu_limit("200000 100000\n"), std::optional<std::size_t>(2));
    EXPECT_EQ(cgroup_v2_cpu_limit("150000 100000"), std::optional<std::size_t>(1));
    EXPECT_EQ(cgroup_v2_cpu_limit("50000 100000"), std::optional<std::size_t>(1));
    EXPECT_EQ(cgroup_v2_cpu_limit("800000 100000"), std::optional<std::size_t>(8));
    EXPECT_EQ(cgroup_v2_cpu_limit("garbage"), std::nullopt);
    EXPECT_EQ(cgroup_v2_cpu_limit(""), std::nullopt);
    EXPECT_EQ(cgroup_v1_cpu_limit("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cgroup_v1_cpu_limit("400000\n", "100000\n"), std::optional<std::size_t>(4));
    EXPECT_EQ(cgroup_v1_cpu_limit("x", "100000"), std::nullopt);
    // A zero period has no quotient, so the answer is no limit.
    EXPECT_EQ(cgroup_v1_cpu_limit("100000", "0"), std::nullopt);
}

TEST(Startup, UsableCpusIsAtLeastOne) { EXPECT_GE(usable_cpus(), 1u); }

TEST(Startup, CommandLine) {
    struct Case {
        std::vector<const char*> argv;
        const char* fault;  // nullptr: accepted
    };
    const Case cases[] = {
        {{"svc"}, "Expected --model-dir"},
        {{"svc", "--model"}, "Expected --model-dir"},
        {{"svc", "--model-dir"}, "Missing model directory"},
        {{"svc", "--model-dir", "d", "e"}, "Unexpected argument"},
        {{"svc", "--model-dir", ""}, nullptr},
        {{"svc", "--model-dir", "-x"}, nullptr},
    };
    for (const auto& c : cases) {
        // Unlike the argv of main, this array has no null pointer after its last entry, so the
        // count alone marks its end.
        const auto r = check_command_line(static_cast<int>(c.argv.size()), c.argv.data());
        if (c.fault) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.fault);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, c.argv[2]);
        }
    }
}

TEST(Startup, SettingsReplaceHostValuesAndBuildThePool) {
    ::setenv("OMP_NUM_THREADS", "64", 1);
    ::setenv("VECLIB_MAXIMUM_THREADS", "banana", 1);
    const std::string want = std::to_string(worker_threads_for(usable_cpus()));
    const int before = ::getpriority(PRIO_PROCESS, 0);
    apply_startup_settings();
    EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), want.c_str());
    EXPECT_STREQ(std::getenv("VECLIB_MAXIMUM_THREADS"), want.c_str());
    EXPECT_EQ(WorkerPool::global().size(), worker_threads_for(usable_cpus()));
    // A larger nice value means a lower priority: starting from 0 the process ends at 10, while
    // one already at 15 stays there.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before > 10 ? before : 10);
    // A second pool cannot be installed; start-up would go on regardless.
    EXPECT_FALSE(WorkerPool::install_global(2));
}

}  // namespace
