// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// WorkerPool: a small data-parallel pool with a fixed number of worker threads.
//
// A pool of size() = t starts t worker threads, and every region it runs computes on exactly
// those t threads (members 0 .. t-1 of a WorkerTeam): at most the pool's threads compute, and
// every worker takes part in every region. The thread that opens a region hands it over and
// sleeps until the region ends.
//
// run(fn) opens a parallel region: fn(team) is called once on every member, and run returns
// when all have returned. Inside the region the members split work by team.index() (for
// example with team.share(count)) and meet at team.barrier(), so a caller hands a whole
// sequence of steps over once (a forward pass, or at least a whole layer) rather than once per
// step: each region costs its caller a sleep and a wake-up, a barrier inside a region costs
// neither. The one-step form parallel_for(count, fn) runs fn(i) for every i in [0, count) in at
// most size() contiguous chunks; with size() == 1 or count <= 1 it runs on the caller.
//
// Waiting: an idle worker spins for a short while (tens of microseconds) watching for the next
// region before it sleeps in the kernel, and so does a member waiting at a barrier; so regions
// and barriers that follow each other closely cost no system call. Regions of one pool are
// opened by one thread at a time; tasks must not throw and must not open a region on the pool
// they run on (inside a region, use the team).
//
// The process-wide pool is installed once at start-up (install_global) and reached through
// global(); code that is handed a pool explicitly (tests, benchmarks) never needs the global.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// An event counter that threads can wait on: spin briefly, then sleep until it moves.
class WaitWord {
public:
    std::uint32_t value() const { return word_.load(std::memory_order_acquire); }
    // Returns once value() != seen.
    void wait_while(std::uint32_t seen);
    // Moves the counter on by one and wakes every sleeping waiter.
    void advance();

private:
    std::atomic<std::uint32_t> word_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

class WorkerPool;

// The members of one parallel region, as seen by one of them.
class WorkerTeam {
public:
    std::size_t index() const { return index_; }
    std::size_t size() const { return size_; }

    // Member index()'s contiguous part of count items: [index * count / size, (index + 1) * count / size).
    struct Range {
        std::size_t begin;
        std::size_t end;
    };
    Range share(std::size_t count) const { return {index_ * count / size_, (index_ + 1) * count / size_}; }

    // Returns when every member of the region has reached the barrier; what each wrote before
    // it is visible to all after it.
    void barrier();

private:
    friend class WorkerPool;
    WorkerTeam(WorkerPool& pool, std::size_t index, std::size_t size) : pool_(pool), index_(index), size_(size) {}
    WorkerPool& pool_;
    std::size_t index_;
    std::size_t size_;
};

class WorkerPool {
public:
    // Starts `threads` workers (at least 1). Throws std::system_error when a thread cannot be
    // started; install_global catches that.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return size_; }

    // fn(WorkerTeam&) on every worker; returns when all have returned.
    template <typename Fn>
    void run(Fn&& fn) {
        using F = std::remove_reference_t<Fn>;
        run_region(const_cast<void*>(static_cast<const void*>(&fn)),
                   [](void* f, WorkerTeam& team) { (*static_cast<F*>(f))(team); });
    }

    // fn(i) for every i in [0, count): chunk c of min(count, size()) chunks covers
    // [c * count / chunks, (c + 1) * count / chunks) and runs on member c. With one chunk
    // everything runs on the caller without waking anyone.
    template <typename Fn>
    void parallel_for(std::size_t count, Fn&& fn) {
        const std::size_t chunks = count < size_ ? count : size_;
        if (chunks <= 1) {
            for (std::size_t i = 0; i < count; ++i) fn(i);
            return;
        }
        run([&](WorkerTeam& team) {
            if (team.index() >= chunks) return;
            const std::size_t begin = team.index() * count / chunks;
            const std::size_t end = (team.index() + 1) * count / chunks;
            for (std::size_t i = begin; i < end; ++i) fn(i);
        });
    }

    // Builds the process-wide pool with `threads` workers. Returns false, changing
    // nothing, when a global pool already exists or the threads cannot be started.
    static bool install_global(std::size_t threads);
    // The process-wide pool; a single-threaded inline pool when none was installed.
    static WorkerPool& global();

private:
    friend class WorkerTeam;
    using Thunk = void (*)(void*, WorkerTeam&);
    void run_region(void* fn, Thunk thunk);
    void worker_loop(std::size_t index);
    void team_barrier();

    std::size_t size_;
    std::vector<std::thread> workers_;
    // Region hand-off: the caller publishes fn_ and thunk_, then advances start_; each worker
    // runs its part and counts itself out of running_; the last one advances finished_.
    void* fn_ = nullptr;
    Thunk thunk_ = nullptr;
    bool stopping_ = false;
    WaitWord start_;
    WaitWord finished_;
    std::atomic<std::size_t> running_{0};
    // Barrier: members count themselves in; the last resets the count and advances the phase.
    std::atomic<std::size_t> arrived_{0};
    WaitWord phase_;
};
