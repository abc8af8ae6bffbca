// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/served_model.h"
#include "model/tensor_buffer.h"

namespace {

// Checks buffer allocation at the sizes where the expected alignment changes, and at sizes no
// machine can supply. The table sets a byte count against the alignment its buffer must have, and
// the first test runs every row under both kinds of page advice.
struct BufferCase {
    const char* name;
    std::size_t bytes;
    std::size_t alignment;
};

// Sizes one byte either side of a threshold catch an off-by-one in choosing the alignment.
const BufferCase BUFFER_CASES[] = {
    {"empty", 0, MEMORY_ALIGNMENT},
    {"one byte", 1, MEMORY_ALIGNMENT},
    {"just below its own mapping", page_memory::OWN_MAPPING_BYTES - 1, MEMORY_ALIGNMENT},
    {"own mapping", page_memory::OWN_MAPPING_BYTES, 4096},
    {"just below a huge page", page_memory::HUGE_PAGE_BYTES - 1, 4096},
    {"one huge page", page_memory::HUGE_PAGE_BYTES, page_memory::HUGE_PAGE_BYTES},
    {"ragged huge size", 3 * page_memory::HUGE_PAGE_BYTES + 12345, page_memory::HUGE_PAGE_BYTES},
};

TEST(AllocateBuffer, AlignedAndWritableToTheEnd) {
    for (PageAdvice advice : {PageAdvice::HUGE_PAGES, PageAdvice::NONE}) {
        for (const auto& c : BUFFER_CASES) {
            SCOPED_TRACE(c.name);
            auto buffer = allocate_buffer(c.bytes, advice);
            // Holds for zero bytes too: null means failure alone.
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % c.alignment, 0u);
            if (c.bytes > 0) {
                // Touching every byte shows that the whole range is mapped.
                std::memset(buffer.get(), 0xA5, c.bytes);
                EXPECT_EQ(buffer.get()[c.bytes - 1], std::byte{0xA5});
            }
        }
    }
}

TEST(AllocateBuffer, ImpossibleSizeFailsWithoutThrowing) {
    EXPECT_EQ(allocate_buffer(SIZE_MAX), nullptr);
    EXPECT_EQ(allocate_buffer(SIZE_MAX / 2), nullptr);
}

}  // namespace
