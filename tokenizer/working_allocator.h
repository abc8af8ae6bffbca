// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Allocator of the tokenizer's working buffers (normalised text and its alignment, waiting
// marks, added-token matches), which grow with the text up to tens of MB for a 5 MiB text, and
// of the loader's large blocks (the tokenizer file's image, the vocabulary).
//
// On these machines the first touch of a fresh 4 KiB page costs 11 to 22 microseconds: a 5 MiB
// buffer touched in 4 KiB pages costs about 28 ms, more than tokenising it; advised for
// transparent huge pages it costs about 1 ms. And the C library keeps large blocks it has
// handed out once in its heap after they are freed, so one 5 MiB text would leave the process
// tens of MB larger for good. Blocks of LARGE_BLOCK_BYTES or more are therefore their own
// anonymous mappings, returned to the system when freed, aligned to 2 MiB and advised for huge
// pages from 2 MiB on; smaller blocks come from operator new.

#include <cstddef>
#include <new>

namespace working_memory {

inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{256} << 10;
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// bytes >= LARGE_BLOCK_BYTES. Throws std::bad_alloc when the mapping cannot be made.
void* map_block(std::size_t bytes);
void unmap_block(void* p, std::size_t bytes) noexcept;

// Bytes of the process's blocks mapped now, and the most mapped at once since the last
// reset_peak() (for benchmarks that measure working memory).
std::size_t mapped_bytes() noexcept;
std::size_t peak_mapped_bytes() noexcept;
void reset_peak() noexcept;

}  // namespace working_memory

template <typename T>
struct WorkingAllocator {
    using value_type = T;

    WorkingAllocator() = default;
    template <typename U>
    WorkingAllocator(const WorkingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= working_memory::LARGE_BLOCK_BYTES) return static_cast<T*>(working_memory::map_block(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= working_memory::LARGE_BLOCK_BYTES) {
            working_memory::unmap_block(p, bytes);
        } else {
            ::operator delete(p);
        }
    }
    template <typename U>
    bool operator==(const WorkingAllocator<U>&) const noexcept {
        return true;
    }
};
