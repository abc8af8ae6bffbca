// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/page_memory.h"
#include "common/served_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Runs page_memory through its size boundaries and checks the pointer and the byte counters after
// each step. A table of sizes drives allocate and release under both kinds of advice, and separate
// tests cover map, unmap, the peak counter and sizes that cannot be met. The counters outlive a
// single test, so checks compare against a value read beforehand.
struct BlockCase {
    const char* name;
    std::size_t bytes;
    bool mapped;            // a mapping of its own (counted by mapped_bytes)
    std::size_t alignment;  // at least
};

const BlockCase BLOCK_CASES[] = {
    {"empty", 0, false, MEMORY_ALIGNMENT},
    {"one byte", 1, false, MEMORY_ALIGNMENT},
    {"just below its own mapping", page_memory::OWN_MAPPING_BYTES - 1, false, MEMORY_ALIGNMENT},
    {"own mapping", page_memory::OWN_MAPPING_BYTES, true, page_memory::PAGE_BYTES},
    {"just below a huge page", page_memory::HUGE_PAGE_BYTES - page_memory::PAGE_BYTES, true, page_memory::PAGE_BYTES},
    {"one huge page", page_memory::HUGE_PAGE_BYTES, true, page_memory::HUGE_PAGE_BYTES},
    {"ragged huge size", 3 * page_memory::HUGE_PAGE_BYTES + 12345, true, page_memory::HUGE_PAGE_BYTES},
};

// Blocks are aligned, writable to their last byte, and mappings of their own exactly from
// OWN_MAPPING_BYTES on: counted while they live (whole pages) and given back when released.
TEST(PageMemory, BlocksAlignedWritableAndCounted) {
    // Alignment and counted bytes must be the same under either advice.
    for (page_memory::Advice advice : {page_memory::Advice::HUGE_PAGES, page_memory::Advice::NONE}) {
        for (const auto& c : BLOCK_CASES) {
            SCOPED_TRACE(c.name);
            const std::size_t before = page_memory::mapped_bytes();
            auto* p = static_cast<unsigned char*>(page_memory::allocate(c.bytes, advice));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u);
            // Rounds up to whole pages: PAGE_BYTES + 1 bytes count as 2 pages.
            const std::size_t pages = (c.bytes + page_memory::PAGE_BYTES - 1) / page_memory::PAGE_BYTES;
            EXPECT_EQ(page_memory::mapped_bytes() - before, c.mapped ? pages * page_memory::PAGE_BYTES : 0u);
            // Zero bytes still yield a non-null pointer, but nothing may be written there, and
            // bytes - 1 would wrap.
            if (c.bytes > 0) {
                std::memset(p, 0xA5, c.bytes);
                EXPECT_EQ(p[c.bytes - 1], 0xA5);
            }
            page_memory::release(p, c.bytes);
            EXPECT_EQ(page_memory::mapped_bytes(), before);
        }
    }
}

TEST(PageMemory, MappingsAreZeroedAndPeakIsKept) {
    // The peak must restart here, or a larger mapping from an earlier test would hide this one.
    page_memory::reset_peak();
    const std::size_t before = page_memory::mapped_bytes();
    const std::size_t bytes = page_memory::HUGE_PAGE_BYTES + 1;
    auto* p = static_cast<unsigned char*>(page_memory::map(bytes));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < bytes; i += 4093) EXPECT_EQ(p[i], 0);
    page_memory::unmap(p, bytes);
    EXPECT_EQ(page_memory::mapped_bytes(), before);
    // The peak outlasts the unmap; the one byte past the huge page costs a whole extra page.
    EXPECT_EQ(page_memory::peak_mapped_bytes(), before + page_memory::HUGE_PAGE_BYTES + page_memory::PAGE_BYTES);
}

TEST(PageMemory, ImpossibleSizesFailWithoutThrowing) {
    // Rounding this up to pages in size_t would wrap to 0 pages.
    EXPECT_EQ(page_memory::allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(page_memory::allocate(SIZE_MAX / 2), nullptr);
    // Page rounding alone gives SIZE_MAX - 1 before the division, so it does not wrap here.
    EXPECT_EQ(page_memory::map(SIZE_MAX - page_memory::PAGE_BYTES), nullptr);
}

}  // namespace
