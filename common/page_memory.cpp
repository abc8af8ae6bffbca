// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/page_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace page_memory {
namespace {

// Serves large blocks as anonymous mappings of their own and smaller ones from the aligned heap,
// and keeps an atomic total of mapped bytes with its peak. allocate and release choose between the
// two by size alone: nothing is stored with a block, so the caller must hand back the same byte
// count, or the new one after grow. map, grow and unmap round sizes to whole pages alike, which
// keeps the shared total in step; heap blocks are not counted.
std::atomic<std::size_t> mapped{0};
std::atomic<std::size_t> peak{0};

// Rounds up to whole pages: 4096 stays 4096, 4097 becomes 8192.
std::size_t mapped_length(std::size_t bytes) { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

void count_mapped(std::size_t length) {
    const std::size_t now = mapped.fetch_add(length) + length;
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once this thread stores its total or
    // another has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

void* map(std::size_t bytes, Advice advice) noexcept {
    if (bytes == 0) bytes = 1;
    // Leaves room for the page rounding and the extra 2 MiB below, so neither sum can wrap.
    if (bytes > SIZE_MAX - 2 * HUGE_PAGE_BYTES) return nullptr;
    const std::size_t length = mapped_length(bytes);
    if (length < HUGE_PAGE_BYTES) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        count_mapped(length);
        return p;
    }
    // Map 2 MiB more and unmap both ends, so that the block starts on a 2 MiB boundary.
    const std::size_t span = length + HUGE_PAGE_BYTES;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    // With base 0x201000, start is 0x400000, head 0x1FF000 and tail 0x1000; head and tail together
    // are always 2 MiB.
    const std::uintptr_t start = (base + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
    const std::size_t head = start - base;
    const std::size_t tail = span - head - length;
    if (head > 0) ::munmap(raw, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    if (advice == Advice::HUGE_PAGES) (void)::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    count_mapped(length);
    return reinterpret_cast<void*>(start);
}

void unmap(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    // Matches map, which gives a zero-byte request one page.
    if (bytes == 0) bytes = 1;
    const std::size_t length = mapped_length(bytes);
    ::munmap(p, length);
    mapped.fetch_sub(length);
}

void* grow(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    if (p == nullptr || new_bytes <= old_bytes || new_bytes > SIZE_MAX - PAGE_BYTES) return nullptr;
    if (old_bytes == 0) old_bytes = 1;
    const std::size_t old_length = mapped_length(old_bytes);
    const std::size_t length = mapped_length(new_bytes);
    // Growing 5000 bytes to 8000 stays within two pages, so nothing needs remapping or counting.
    if (length == old_length) return p;
    void* moved = ::mremap(p, old_length, length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return nullptr;
    if (length >= HUGE_PAGE_BYTES) (void)::madvise(moved, length, MADV_HUGEPAGE);
    count_mapped(length - old_length);
    return moved;
}

void* allocate(std::size_t bytes, Advice advice) noexcept {
    if (bytes >= OWN_MAPPING_BYTES) return map(bytes, advice);
    return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{MEMORY_ALIGNMENT}, std::nothrow);
}

void release(void* p, std::size_t bytes) noexcept {
    // Must be the same test as in allocate, since a mapping and a heap block are freed by
    // different calls.
    if (bytes >= OWN_MAPPING_BYTES) {
        unmap(p, bytes);
    } else {
        ::operator delete(p, std::align_val_t{MEMORY_ALIGNMENT});
    }
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < HUGE_PAGE_BYTES) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Start rounds up and end rounds down, so pages shared with neighbouring memory are left out;
    // madvise also needs a page-aligned start.
    const std::uintptr_t start = (begin + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    const std::uintptr_t end = (begin + bytes) / PAGE_BYTES * PAGE_BYTES;
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void trim_heap() noexcept { (void)::malloc_trim(0); }

std::size_t mapped_bytes() noexcept { return mapped.load(); }
std::size_t peak_mapped_bytes() noexcept { return peak.load(); }
// Restarts from the current total, not zero, because live mappings still count.
void reset_peak() noexcept { peak.store(mapped.load()); }

}  // namespace page_memory
