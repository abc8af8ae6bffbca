// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/working_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace working_memory {
namespace {

constexpr std::size_t PAGE_BYTES = 4096;

// Rounds up to whole pages: 1 byte gives 4096, 4096 stays 4096 and 4097 gives 8192. Mapping,
// unmapping and the counters must all use this length, so unmap_block needs the same byte count
// map_block was given.
std::size_t mapped_length(std::size_t bytes) { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

std::atomic<std::size_t> mapped{0};
std::atomic<std::size_t> peak{0};

void count_mapped(std::size_t length) {
    // fetch_add returns the total before the addition, hence the second + length.
    const std::size_t now = mapped.fetch_add(length) + length;
    std::size_t seen = peak.load();
    // A failed exchange reloads seen with the current peak, so the loop ends once this total is
    // stored or a peak at least as large is there.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

void* map_block(std::size_t bytes) {
    const std::size_t length = mapped_length(bytes);
    if (length < HUGE_PAGE_BYTES) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        count_mapped(length);
        return p;
    }
    // Map 2 MiB more and unmap the ends, so that the block starts on a 2 MiB boundary.
    if (length > static_cast<std::size_t>(-1) - HUGE_PAGE_BYTES) throw std::bad_alloc();
    void* raw = ::mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    // With raw at 3 MiB and a length of 2 MiB, aligned is 4 MiB: 1 MiB is unmapped in front and 1
    // MiB behind. The mask needs HUGE_PAGE_BYTES to be a power of two.
    const std::uintptr_t aligned = (begin + HUGE_PAGE_BYTES - 1) & ~static_cast<std::uintptr_t>(HUGE_PAGE_BYTES - 1);
    if (aligned > begin) ::munmap(raw, aligned - begin);
    const std::uintptr_t tail = begin + length + HUGE_PAGE_BYTES - (aligned + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    count_mapped(length);
    return reinterpret_cast<void*>(aligned);
}

void unmap_block(void* p, std::size_t bytes) noexcept {
    ::munmap(p, mapped_length(bytes));
    mapped.fetch_sub(mapped_length(bytes));
}

std::size_t mapped_bytes() noexcept { return mapped.load(); }
std::size_t peak_mapped_bytes() noexcept { return peak.load(); }
// Starts from what is still mapped, not from zero, since live blocks count towards the next peak.
void reset_peak() noexcept { peak.store(mapped.load()); }

}  // namespace working_memory
