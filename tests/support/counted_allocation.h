// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The global operator new and delete of a test binary, replaced in every form (throwing and
// not, aligned and not, sized and not), so that its tests can see what is live and its peak,
// make the Nth allocation fail, and notice allocations made on threads other than their own.
// A test binary gets them by linking the counted_allocation object library; since they apply
// to everything in the binary, such a binary holds only the tests that need them.

#include <cstddef>

namespace counted_allocation {

// Bytes handed out and not yet given back (the allocator's usable size of each block).
std::size_t live_bytes();
// The most live_bytes() has been since the last reset_peak().
std::size_t peak_bytes();
void reset_peak();

// The next `allocations` allocations pass and the one after fails: std::bad_alloc from the
// throwing forms, a null pointer from the others; failed_one() starts over. Negative: none
// fails, and failed_one() still tells whether the last armed count ran out.
void fail_after(long allocations);
// Whether an allocation has failed since fail_after last armed a count.
bool failed_one();
// Counts an allocation made by some other allocator (through its own gate) against
// fail_after: true when it is the one that must fail.
bool fail_this_allocation();

// Allocations on any thread that has not called mark_test_thread, counted while watching
// (turning the watch on starts the count from zero).
void mark_test_thread();
void watch_other_threads(bool on);
long other_thread_allocations();

}  // namespace counted_allocation
