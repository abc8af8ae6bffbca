// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// EMBED_CHECK(condition): a bounds or invariant check that stops the process with a message when
// it fails, compiled in debug builds (no NDEBUG) and in every sanitizer build (EMBED_CHECKED, set
// by the build for EMBED_SANITIZE, EMBED_TSAN and EMBED_FUZZ, whose build types define NDEBUG),
// and compiled out of release builds. For conditions the code above already guarantees, so that a
// sanitizer run catches a read the guarantees missed even where it lands inside a larger block.

#if defined(EMBED_CHECKED) || !defined(NDEBUG)
#include <cstdio>
#include <cstdlib>

namespace embed_checked_detail {
[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}
}  // namespace embed_checked_detail

#define EMBED_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::embed_checked_detail::check_failed(#condition, __FILE__, __LINE__))
#else
#define EMBED_CHECK(condition) static_cast<void>(0)
#endif
