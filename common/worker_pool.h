#pragma once
// WorkerPool: a small data-parallel pool with a fixed number of worker threads.
//
// parallel_for(count, fn) runs fn(i) for every i in [0, count) and returns when all have
// finished. The work is split into at most size() contiguous chunks; the calling thread runs
// the first chunk itself and the workers run the others, so at most size() threads compute at
// once. With size() == 1, or count <= 1, everything runs inline on the caller. Tasks must not
// throw and must not call parallel_for on the same pool.
//
// The process-wide pool is installed once at start-up (install_global) and reached through
// global(); code that is handed a pool explicitly (tests, benchmarks) never needs the global.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // Starts `threads` workers (at least 1). Throws std::system_error when a thread cannot be
    // started; install_global catches that.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return size_; }

    void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

    // Builds the process-wide pool with `threads` workers. Returns false, changing nothing, when
    // a global pool already exists or the threads cannot be started.
    static bool install_global(std::size_t threads);
    // The process-wide pool; a single-threaded inline pool when none was installed.
    static WorkerPool& global();

private:
    void worker_loop(std::size_t index);

    std::size_t size_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t count_ = 0;
    std::size_t chunks_ = 0;
    std::size_t generation_ = 0;
    std::size_t pending_ = 0;
    bool stopping_ = false;
};
