// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/support/counted_allocation.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Backs the replaced operator new and delete with malloc and free while keeping process-wide
// counts. The new forms go through allocate, which notes the thread, asks the failure gate, takes
// the block and then updates the live and peak totals; the delete forms go through release, which
// subtracts the same size. The counters are constant-initialised atomics, so allocations made
// during static initialisation already find them ready.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
// Allocations still to pass before one fails; negative when disarmed.
std::atomic<long> to_pass{-1};
std::atomic<bool> failed{false};
std::atomic<bool> watching{false};
std::atomic<long> other_threads{0};
// Starts false in each new thread, so a thread counts as another one until it marks itself.
thread_local bool test_thread = false;

void* allocate(std::size_t n, std::size_t alignment) noexcept {
    // Counted before the failure gate, so an attempt that is made to fail is still noticed.
    if (watching.load(std::memory_order_relaxed) && !test_thread) other_threads.fetch_add(1, std::memory_order_relaxed);
    if (counted_allocation::fail_this_allocation()) return nullptr;
    // operator new must return a non-null pointer even for zero bytes, whereas malloc(0) may
    // return null, which would look like a failure here.
    if (n == 0) n = 1;
    // The size for aligned_alloc is rounded up to a multiple of the alignment: 100 bytes at
    // alignment 64 become 163 / 64 * 64 = 128.
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(n)
                  : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
    if (p == nullptr) return nullptr;
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

void* allocate_or_throw(std::size_t n, std::size_t alignment) {
    if (void* p = allocate(n, alignment)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size must be read before the block is freed. Asking the allocator gives the figure that
    // allocate added, which the requested size need not equal.
    live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

std::size_t alignment_of(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

namespace counted_allocation {

std::size_t live_bytes() { return live.load(); }
std::size_t peak_bytes() { return peak.load(); }
// Starts from what is still live, not from zero: with 1000 bytes live, a further 200 make the peak
// 1200.
void reset_peak() { peak.store(live.load()); }

void fail_after(long allocations) {
    if (allocations >= 0) failed.store(false);
    to_pass.store(allocations < 0 ? -1 : allocations);
}

bool failed_one() { return failed.load(); }

// After fail_after(2) the subtraction yields 2, 1 and then 0, so the third call fails and leaves
// the count at -1, disarmed. The atomic subtraction hands zero to just one thread.
bool fail_this_allocation() {
    if (to_pass.load(std::memory_order_relaxed) < 0) return false;
    if (to_pass.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
    failed.store(true);
    return true;
}

void mark_test_thread() { test_thread = true; }

void watch_other_threads(bool on) {
    if (on) other_threads.store(0);
    watching.store(on);
}

long other_thread_allocations() { return other_threads.load(); }

}  // namespace counted_allocation

void* operator new(std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, alignment_of(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, alignment_of(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, PLAIN); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, PLAIN); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, alignment_of(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, alignment_of(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
// The language calls the nothrow forms of delete when a constructor throws during a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
