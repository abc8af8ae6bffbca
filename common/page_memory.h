// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Fresh memory in pages: how large blocks are mapped, aligned and advised, and the sizes that
// decide it, for every user (tensor buffers, the tokenizer's working buffers, the encoder's
// workspace, and the C library's thresholds set at start-up).
//
// Two measured facts drive it. First, on these machines the first touch of a fresh 4 KiB page
// costs 10 to 22 microseconds (FRESH_PAGE_TOUCH_MICROSECONDS is the typical figure): a 5 MiB
// buffer touched page by page costs about 20 ms, a 133 MB model read into an image and copied
// out into tensors close to a second; a 2 MiB-aligned mapping advised for transparent huge
// pages is mapped 2 MiB per fault (about 1 ms for 5 MiB). So large buffers are reused where
// they can be, and mapped aligned and advised where they cannot. Second, the C library keeps
// the memory of freed heap blocks and gives it back only from the top of its heap: a large block
// freed below a small live one stays resident for the life of the process. So every block of
// OWN_MAPPING_BYTES or more is a mapping of its own, returned to the system when freed, and
// start-up sets the C library's own mapping threshold to the same size.

#include <cstddef>

#include "common/served_model.h"

namespace page_memory {

inline constexpr std::size_t PAGE_BYTES = 4096;
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// From this size on a block is a mapping of its own (allocate below, and the C library's
// M_MMAP_THRESHOLD). Smaller blocks come from the heap, where they are reused without a fault.
inline constexpr std::size_t OWN_MAPPING_BYTES = std::size_t{256} << 10;
// Typical cost of the first touch of a fresh 4 KiB page here (measured 10 to 22).
inline constexpr unsigned FRESH_PAGE_TOUCH_MICROSECONDS = 17;

enum class Advice { HUGE_PAGES, NONE };

// A fresh anonymous mapping of `bytes` (rounded up to whole pages; at least one byte), zeroed.
// From HUGE_PAGE_BYTES on it starts on a 2 MiB boundary and, with HUGE_PAGES, is advised for
// transparent huge pages (a hint: a kernel without them keeps ordinary pages). nullptr when
// the mapping cannot be made.
[[nodiscard]] void* map(std::size_t bytes, Advice advice = Advice::HUGE_PAGES) noexcept;
// Returns a mapping of map(bytes) to the system.
void unmap(void* p, std::size_t bytes) noexcept;
// Grows a mapping of map(old_bytes) to new_bytes (more than old_bytes) with mremap: in place
// where the address space after it is free, else moved by its page tables; no byte is copied
// and no page touched. The whole mapping is advised for transparent huge pages from
// HUGE_PAGE_BYTES on (advising only a part would split it in two, and the kernel cannot grow a
// mapping of two parts). The new address, or nullptr with the mapping as it was.
[[nodiscard]] void* grow(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept;

// A block of `bytes` bytes (at least one) aligned to MEMORY_ALIGNMENT (common/served_model.h), contents unspecified: a
// mapping of its own (map) from OWN_MAPPING_BYTES on, else from the heap. nullptr when the
// memory cannot be had; never throws.
[[nodiscard]] void* allocate(std::size_t bytes, Advice advice = Advice::HUGE_PAGES) noexcept;
// Frees a block of allocate(bytes), with the same `bytes`.
void release(void* p, std::size_t bytes) noexcept;

// Advises the whole pages of [p, p + bytes) for transparent huge pages, when the range is at
// least HUGE_PAGE_BYTES: for a large block that comes from elsewhere (the C library maps blocks
// of OWN_MAPPING_BYTES and more on its own, unadvised), before its pages are first touched.
// The 2 MiB-aligned stretches inside the range then fault 2 MiB at a time. Only a hint.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Gives the free pages of the C library's heap back to the system, wherever they lie in it. For
// after a step that allocated many small blocks and freed most of them (a model load: a weights
// header of a million entries is tens of MB of small blocks), which the heap would otherwise
// keep resident for good below the blocks that stay.
void trim_heap() noexcept;

// Bytes mapped by map() now, and the most mapped at once since the last reset_peak() (for the
// tests and benchmarks that measure working memory).
std::size_t mapped_bytes() noexcept;
std::size_t peak_mapped_bytes() noexcept;
void reset_peak() noexcept;

}  // namespace page_memory
