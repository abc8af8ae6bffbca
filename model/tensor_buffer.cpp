// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/tensor_buffer.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace {

// Hands out page-backed blocks as shared pointers whose deleter gives the pages back, and counts
// the blocks alive across the process. A request passes the gate, if one is set, then the page
// allocator, and is counted only once it has memory.
std::atomic<AllocationGate> allocation_gate{nullptr};
std::atomic<std::size_t> live_buffers{0};

// Carries the size because page_memory::release needs it along with the pointer.
struct ReleaseBuffer {
    std::size_t bytes;
    void operator()(std::byte* p) const {
        page_memory::release(p, bytes);
        live_buffers.fetch_sub(1, std::memory_order_relaxed);
    }
};

}  // namespace

void set_allocation_gate(AllocationGate gate) { allocation_gate.store(gate); }
std::size_t live_buffer_count() { return live_buffers.load(std::memory_order_relaxed); }

std::shared_ptr<std::byte> allocate_buffer(std::size_t bytes, PageAdvice advice) {
    if (bytes == 0) bytes = 1;
    if (const AllocationGate gate = allocation_gate.load(std::memory_order_relaxed); gate != nullptr && !gate(bytes)) {
        return nullptr;
    }
    auto* p = static_cast<std::byte*>(page_memory::allocate(bytes, advice));
    if (p == nullptr) return nullptr;
    // Counted before the shared_ptr exists, because a failing constructor runs the deleter, which
    // subtracts one.
    live_buffers.fetch_add(1, std::memory_order_relaxed);
    try {
        return std::shared_ptr<std::byte>(p, ReleaseBuffer{bytes});
    } catch (...) {
        // The control block did not fit: the constructor has already released p.
        return nullptr;
    }
}
