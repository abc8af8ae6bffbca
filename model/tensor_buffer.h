// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Fresh memory for the weights file image and for tensors: blocks of common/page_memory.h, so
// that a large tensor is a mapping of its own, aligned to 2 MiB and advised for transparent huge
// pages (one fault maps 2 MiB of it), and goes back to the system when its last owner lets go.

#include <cstddef>
#include <memory>

#include "common/page_memory.h"
#include "common/served_model.h"

using PageAdvice = page_memory::Advice;

// A buffer of `bytes` bytes (at least one), aligned to MEMORY_ALIGNMENT, contents unspecified,
// as page_memory::allocate gives it: buffers of page_memory::OWN_MAPPING_BYTES or more get
// their own mapping, those of page_memory::HUGE_PAGE_BYTES or more start on a 2 MiB boundary
// and, with HUGE_PAGES, are advised for huge pages. nullptr when the memory cannot be had.
// Never throws.
[[nodiscard]] std::shared_ptr<std::byte> allocate_buffer(std::size_t bytes, PageAdvice advice = PageAdvice::HUGE_PAGES);

// Test hooks. The gate, when set, is asked before every allocation and makes it fail (nullptr)
// by returning false; nullptr removes it. live_buffer_count() counts the buffers not yet freed.
using AllocationGate = bool (*)(std::size_t bytes);
void set_allocation_gate(AllocationGate gate);
std::size_t live_buffer_count();
