// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Allocation failures during a load: the Nth allocation of load_model (operator new or a model
// buffer) fails, for every N up to the number a load makes. Each such load must end in an error
// value (never a crash or an escaping exception), hold on to nothing afterwards, and leave the
// next load able to succeed.
//
// This binary replaces the global operator new and delete to count and fail allocations, so it
// holds these tests only.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "model/load_model.h"
#include "model/tensor_buffer.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

// Allocations still to pass before one fails; negative when disarmed.
std::atomic<long> allocations_to_pass{-1};
std::atomic<bool> failed_one{false};
std::atomic<std::size_t> live_bytes{0};

bool fail_this_allocation() {
    if (allocations_to_pass.load(std::memory_order_relaxed) < 0) return false;
    if (allocations_to_pass.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
    failed_one.store(true);
    return true;
}

void* counted(void* p) {
    if (p != nullptr) live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* allocate(std::size_t n, std::size_t alignment) {
    if (fail_this_allocation()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = alignment <= alignof(std::max_align_t) ? std::malloc(n)
                                                      : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return counted(p);
}

bool buffer_gate(std::size_t) { return !fail_this_allocation(); }

struct Leftovers {
    std::size_t bytes = live_bytes.load();
    std::size_t buffers = live_buffer_count();
};

// The served shape with one layer and a short intermediate width, so that a load is quick.
ModelRecipe small_served_recipe() {
    ModelRecipe s;
    s.layers = 1;
    s.intermediate = 32;
    return s;
}

TEST(LoadFaults, EveryAllocationOfALoadFailsCleanly) {
    TempDir dir;
    ASSERT_TRUE(write_model_directory(dir.path(), small_served_recipe()).ok());
    // Anything a first load sets up once for the process (kernel choice, tables) is in place.
    ASSERT_TRUE(load_model(dir.path()).ok());
    set_allocation_gate(buffer_gate);
    long faults = 0;
    for (long n = 0;; ++n) {
        const Leftovers before;
        allocations_to_pass.store(n);
        failed_one.store(false);
        bool loaded = false;
        {
            auto r = load_model(dir.path());
            loaded = r.ok();
        }
        allocations_to_pass.store(-1);
        const Leftovers after;
        if (!failed_one.load()) {
            EXPECT_TRUE(loaded) << "allocation " << n;
            break;
        }
        ++faults;
        EXPECT_EQ(after.bytes, before.bytes) << "heap bytes kept after failing allocation " << n;
        EXPECT_EQ(after.buffers, before.buffers) << "model buffers kept after failing allocation " << n;
        if (::testing::Test::HasFailure()) break;
    }
    set_allocation_gate(nullptr);
    EXPECT_GT(faults, 100);  // the load was really exercised
    auto later = load_model(dir.path());
    EXPECT_TRUE(later.ok()) << later.error().message;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return operator new(n, a, std::nothrow);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
