// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Allocator of the tokenizer's working buffers (normalised text and its alignment, waiting
// marks, added-token matches), which grow with the text up to tens of MB for a 5 MiB text, and
// of the loader's large blocks (the tokenizer file's image, the vocabulary). Blocks of
// page_memory::OWN_MAPPING_BYTES or more are mappings of their own (page_memory::map: returned
// to the system when freed, 2 MiB-aligned and advised for huge pages from 2 MiB on), so that one
// 5 MiB text neither pays a fault per 4 KiB page nor leaves the process larger for good;
// smaller blocks come from operator new.

#include <cstddef>
#include <new>

#include "common/page_memory.h"

template <typename T>
struct WorkingAllocator {
    using value_type = T;

    WorkingAllocator() = default;
    template <typename U>
    WorkingAllocator(const WorkingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < page_memory::OWN_MAPPING_BYTES) return static_cast<T*>(::operator new(bytes));
        void* p = page_memory::map(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < page_memory::OWN_MAPPING_BYTES) {
            ::operator delete(p);
        } else {
            page_memory::unmap(p, bytes);
        }
    }
    template <typename U>
    bool operator==(const WorkingAllocator<U>&) const noexcept {
        return true;
    }
};
