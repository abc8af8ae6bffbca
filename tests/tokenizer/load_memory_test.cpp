// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The memory a tokenizer load takes at its peak, counted through the global allocation
// functions (this binary's own, hence a binary of its own) and the page mappings of the
// working allocator: a document that fails must not cost more than the same document whole.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/page_memory.h"
#include "tests/tokenizer/fixture.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t seen = peak_bytes.load();
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    live_bytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

struct Peaks {
    std::size_t heap = 0;    // beyond what was live before the load
    std::size_t mapped = 0;  // the working allocator's blocks, likewise
    std::string error;       // empty when the load succeeded
};

Peaks load_peaks(const std::string& doc) {
    Peaks p;
    const std::size_t heap_before = live_bytes.load();
    const std::size_t mapped_before = page_memory::mapped_bytes();
    peak_bytes.store(heap_before);
    page_memory::reset_peak();
    {
        auto t = load_tokenizer_json(doc);
        if (!t) p.error = t.error().message;
    }
    p.heap = peak_bytes.load() - heap_before;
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
