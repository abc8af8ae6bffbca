// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Fresh memory for the weights file image and for tensors.
//
// On these machines the first touch of a fresh 4 KiB page costs 11 to 15 microseconds, which
// for a 133 MB model read into an image and copied out into tensors (266 MB of fresh memory)
// is close to a second of page faults. Large buffers therefore get their own anonymous mapping,
// aligned to 2 MiB and advised for transparent huge pages, so that one fault maps 2 MiB.

#include <cstddef>
#include <memory>

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t TENSOR_ALIGNMENT = 64;

enum class PageAdvice { HUGE_PAGES, NONE };

// A buffer of `bytes` bytes (at least one), aligned to TENSOR_ALIGNMENT, contents unspecified.
// Buffers of 64 KiB or more get their own anonymous mapping, returned to the system when the
// last owner lets go; those of HUGE_PAGE_BYTES or more start on a 2 MiB boundary and, with
// HUGE_PAGES, are advised for huge pages. nullptr when the memory cannot be had. Never throws.
[[nodiscard]] std::shared_ptr<std::byte> allocate_buffer(std::size_t bytes, PageAdvice advice = PageAdvice::HUGE_PAGES);

// Test hooks. The gate, when set, is asked before every allocation and makes it fail (nullptr)
// by returning false; nullptr removes it. live_buffer_count() counts the buffers not yet freed.
using AllocationGate = bool (*)(std::size_t bytes);
void set_allocation_gate(AllocationGate gate);
std::size_t live_buffer_count();
