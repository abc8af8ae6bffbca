// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/tensor_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace {

constexpr std::size_t PAGE_BYTES = 4096;
// From this size on a buffer gets its own mapping, which goes back to the system when freed.
// Through malloc, buffers between its mmap threshold and 32 MiB come from the heap once a larger
// block has been freed (the threshold adapts upwards), and freed heap memory mostly stays
// resident: after an F16 load that kept about 40 MB resident beyond the encoder's tensors.
constexpr std::size_t OWN_MAPPING_BYTES = std::size_t{64} << 10;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::atomic<AllocationGate> allocation_gate{nullptr};
std::atomic<std::size_t> live_buffers{0};

struct UnmapBuffer {
    std::size_t length;
    void operator()(std::byte* p) const {
        ::munmap(p, length);
        live_buffers.fetch_sub(1, std::memory_order_relaxed);
    }
};

struct DeleteAligned {
    void operator()(std::byte* p) const {
        ::operator delete(p, std::align_val_t{TENSOR_ALIGNMENT});
        live_buffers.fetch_sub(1, std::memory_order_relaxed);
    }
};

// Maps length + 2 MiB and trims both ends so that the kept part starts on a 2 MiB boundary.
std::byte* map_aligned(std::size_t length) {
    const std::size_t span = length + HUGE_PAGE_BYTES;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (base + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
    const std::size_t head = start - base;
    const std::size_t tail = span - head - length;
    if (head > 0) ::munmap(raw, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    return reinterpret_cast<std::byte*>(start);
}

}  // namespace

void set_allocation_gate(AllocationGate gate) { allocation_gate.store(gate); }
std::size_t live_buffer_count() { return live_buffers.load(std::memory_order_relaxed); }

std::shared_ptr<std::byte> allocate_buffer(std::size_t bytes, PageAdvice advice) {
    if (bytes == 0) bytes = 1;
    if (const AllocationGate gate = allocation_gate.load(std::memory_order_relaxed); gate != nullptr && !gate(bytes)) {
        return nullptr;
    }
    try {
        if (bytes >= OWN_MAPPING_BYTES) {
            if (bytes > SIZE_MAX - 2 * HUGE_PAGE_BYTES) return nullptr;
            const std::size_t length = round_up(bytes, PAGE_BYTES);
            std::byte* p = nullptr;
            if (bytes >= HUGE_PAGE_BYTES) {
                p = map_aligned(length);
            } else {
                void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (raw != MAP_FAILED) p = static_cast<std::byte*>(raw);
            }
            if (p == nullptr) return nullptr;
            live_buffers.fetch_add(1, std::memory_order_relaxed);
            // Advice is a hint: a kernel without transparent huge pages refuses it, and the
            // buffer then works with ordinary pages.
            if (advice == PageAdvice::HUGE_PAGES && bytes >= HUGE_PAGE_BYTES) (void)::madvise(p, length, MADV_HUGEPAGE);
            // Should the control block not fit, the constructor itself unmaps p.
            return std::shared_ptr<std::byte>(p, UnmapBuffer{length});
        }
        auto* p = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{TENSOR_ALIGNMENT}, std::nothrow));
        if (p == nullptr) return nullptr;
        live_buffers.fetch_add(1, std::memory_order_relaxed);
        return std::shared_ptr<std::byte>(p, DeleteAligned{});
    } catch (...) {
        return nullptr;
    }
}
