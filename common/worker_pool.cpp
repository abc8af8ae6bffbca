// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace {

std::unique_ptr<WorkerPool>& global_slot() {
    static std::unique_ptr<WorkerPool> pool;
    return pool;
}

// How long a waiter watches a word before it sleeps. Long enough to cover the gap between two
// regions of one forward pass or a barrier behind a short serial step; short enough that an idle
// pool is asleep well within a millisecond.
constexpr long SPIN_NANOSECONDS = 50'000;

// The spin hint: tells the core this is a wait loop (a hyper-thread sibling or the power
// manager may use the slot).
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield" ::: "memory");
#endif
}

long monotonic_nanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

}  // namespace

void WaitWord::wait_while(std::uint32_t seen) {
    long deadline = 0;
    for (unsigned spins = 0;; ++spins) {
        if (word_.load(std::memory_order_acquire) != seen) return;
        cpu_relax();
        // Read the clock only now and then: the check costs more than a pause.
        if ((spins & 63u) == 63u) {
            const long now = monotonic_nanoseconds();
            if (deadline == 0) deadline = now + SPIN_NANOSECONDS;
            else if (now >= deadline) break;
        }
    }
    // Announce the sleep before the last look (both sequentially consistent): either advance()
    // sees the sleeper and wakes it, or this thread sees the new value; the kernel re-checks the
    // value under its own lock, so a wake between the look and the sleep is not lost.
    sleepers_.fetch_add(1);
    while (word_.load() == seen) futex_wait(word_, seen);
    sleepers_.fetch_sub(1);
}

void WaitWord::advance() {
    word_.fetch_add(1);
    if (sleepers_.load() != 0) futex_wake_all(word_);
}

void WorkerTeam::barrier() { pool_.team_barrier(); }

WorkerPool::WorkerPool(std::size_t threads) : size_(threads == 0 ? 1 : threads) {
    try {
        for (std::size_t i = 0; i < size_; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
    } catch (...) {
        stopping_ = true;
        start_.advance();
        for (auto& t : workers_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stopping_ = true;
    start_.advance();
    for (auto& t : workers_) t.join();
}

void WorkerPool::run_region(void* fn, Thunk thunk) {
    fn_ = fn;
    thunk_ = thunk;
    running_.store(size_, std::memory_order_relaxed);
    const std::uint32_t finished = finished_.value();
    // advance() publishes fn_, thunk_ and running_ with its (sequentially consistent) increment.
    start_.advance();
    finished_.wait_while(finished);
}

// Every worker waits for the next region, runs its part, and counts itself out; the last one
// out ends the region.
void WorkerPool::worker_loop(std::size_t index) {
    // The count the pool was built with: a worker that starts late still sees every region.
    std::uint32_t seen = 0;
    for (;;) {
        start_.wait_while(seen);
        seen = start_.value();
        if (stopping_) return;
        WorkerTeam team(*this, index, size_);
        thunk_(fn_, team);
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) finished_.advance();
    }
}

// The last member to arrive resets the count for the next barrier, then releases the others.
void WorkerPool::team_barrier() {
    if (size_ == 1) return;
    const std::uint32_t phase = phase_.value();
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        phase_.advance();
        return;
    }
    phase_.wait_while(phase);
}

bool WorkerPool::install_global(std::size_t threads) {
    auto& slot = global_slot();
    if (slot) return false;
    try {
        slot = std::make_unique<WorkerPool>(threads);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

WorkerPool& WorkerPool::global() {
    auto& slot = global_slot();
    if (!slot) {
        // No pool was installed (a test, a tool): one worker.
        static WorkerPool single(1);
        return single;
    }
    return *slot;
}
