// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The memory a JSON reader takes to skip a value nested deep under an ignored key: every level
// of nesting is a byte of input, so the skipper's stack must stay well below the input's size.
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "tests/support/counted_allocation.h"

namespace {

TEST(JsonReaderMemory, SkippingDeepNestingTakesAFractionOfTheInput) {
    const std::size_t levels = std::size_t{16} << 20;
    struct Case {
        const char* name;
        std::string doc;
        bool ok;
    };
    const Case cases[] = {
        {"unclosed arrays", std::string(levels, '['), false},
        {"closed arrays", std::string(levels, '[') + std::string(levels, ']'), true},
        {"unclosed objects", [&] {
             std::string doc;
             for (std::size_t i = 0; i < levels / 5; ++i) doc += "{\"\":";
             return doc;
         }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Reader r(c.doc);
        counted_allocation::reset_peak();
        const std::size_t before = counted_allocation::live_bytes();
        EXPECT_EQ(r.skip_value() && r.finish(), c.ok);
        const std::size_t taken = counted_allocation::peak_bytes() - before;
        EXPECT_LE(taken, c.doc.size() / 4) << taken << " bytes to skip " << c.doc.size();
    }
}

}  // namespace
