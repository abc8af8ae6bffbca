#include "common/worker_pool.h"

#include <system_error>

namespace {

std::unique_ptr<WorkerPool>& global_slot() {
    static std::unique_ptr<WorkerPool> pool;
    return pool;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : size_(threads == 0 ? 1 : threads) {
    try {
        for (std::size_t i = 0; i < size_; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

// Chunk c of `chunks` covers [c * count / chunks, (c + 1) * count / chunks).
void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
    const std::size_t chunks = count < size_ ? count : size_;
    if (chunks <= 1) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = &fn;
        count_ = count;
        chunks_ = chunks;
        pending_ = chunks - 1;
        ++generation_;
    }
    wake_.notify_all();
    const std::size_t end0 = count / chunks;
    for (std::size_t i = 0; i < end0; ++i) fn(i);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    fn_ = nullptr;
}

// Worker i runs chunk i + 1 of each job that has that many chunks.
void WorkerPool::worker_loop(std::size_t index) {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const std::size_t chunk = index + 1;
        if (chunk >= chunks_) continue;
        const auto* fn = fn_;
        const std::size_t begin = chunk * count_ / chunks_;
        const std::size_t end = (chunk + 1) * count_ / chunks_;
        lock.unlock();
        for (std::size_t i = begin; i < end; ++i) (*fn)(i);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
    }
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
        // No pool was installed (a test, a tool): everything runs on the caller.
        static WorkerPool inline_pool(1);
        return inline_pool;
    }
    return *slot;
}
