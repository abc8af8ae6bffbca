// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The memory a tokenizer load takes at its peak, counted through the global allocation
// functions (replaced in this binary by counted_allocation, hence a binary of its own) and the
// page mappings of the working allocator: a document that fails must not cost more than the
// same document whole.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/page_memory.h"
#include "tests/support/counted_allocation.h"
#include "tests/tokenizer/fixture.h"

namespace {

struct Peaks {
    std::size_t heap = 0;    // beyond what was live before the load
    std::size_t mapped = 0;  // the working allocator's blocks, likewise
    std::string error;       // empty when the load succeeded
};

Peaks load_peaks(const std::string& doc) {
    Peaks p;
    const std::size_t heap_before = counted_allocation::live_bytes();
    const std::size_t mapped_before = page_memory::mapped_bytes();
    counted_allocation::reset_peak();
    page_memory::reset_peak();
    {
        auto t = load_tokenizer_json(doc);
        if (!t) p.error = t.error().message;
    }
    p.heap = counted_allocation::peak_bytes() - heap_before;
    p.mapped = page_memory::peak_mapped_bytes() - mapped_before;
    return p;
}

// A 250,000-entry vocabulary (a 4.8 MB document), whole and cut short at several places: in the
// vocabulary, at its end, and at the very end of the document. The failed loads take no more
// memory at their peak than the good one.
TEST(TokenizerLoadMemory, FailedLoadCostsNoMoreThanAGoodOne) {
    std::string extra;
    for (int k = 0; k < 250000; ++k) extra += "\"entry" + std::to_string(k) + "\": " + std::to_string(100 + k) + ", ";
    extra += "\"last\": 1";
    Members m = bert_members();
    const std::string doc = document(set_member(m, "model", wordpiece_model(extra)));
    const Peaks good = load_peaks(doc);
    ASSERT_EQ(good.error, "");
    ASSERT_GT(good.heap + good.mapped, doc.size());
    const std::size_t vocab_end = doc.find("\"last\": 1") + 9;
    for (std::size_t cut : {doc.size() / 2, vocab_end, doc.rfind('}')}) {
        SCOPED_TRACE(cut);
        const Peaks bad = load_peaks(doc.substr(0, cut));
        EXPECT_NE(bad.error, "");
        EXPECT_LE(bad.heap, good.heap) << "heap peak of the cut document " << bad.heap << " bytes, whole " << good.heap;
        EXPECT_LE(bad.mapped, good.mapped) << "mapped peak of the cut document " << bad.mapped << " bytes, whole "
                                           << good.mapped;
    }
}

}  // namespace
