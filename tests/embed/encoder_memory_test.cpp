// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The encoder and the pipeline running out of memory: every failed allocation of a call is a
// failure value, never an exception leaving the library, and nothing is allocated on a pool
// worker, where a failed allocation would end the process. Three ways: the Nth allocation of a
// call fails (for every N), allocations on the pool's threads are counted, and calls run under an
// address-space limit raised step by step from just above the process's size.
//
// This binary replaces the global operator new and delete (counted_allocation), so it holds
// these tests only.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "embed/encoder.h"
#include "tests/embed/test_model.h"
#include "tests/support/counted_allocation.h"
#include "tests/support/test_support.h"
#include "tools/encoder_testing.h"

namespace {

// The served widths with a short intermediate width, two layers.
constexpr TinyShape SERVED_SHAPE = served_width_model(2);

// Sixteen texts of 3 to 78 ids, 648 in all: two groups of the grouped pass.
std::vector<std::string> sixteen_texts() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < MAX_TEXTS; ++i) texts.push_back(std::string(1 + i * 5, static_cast<char>('a' + i)));
    return texts;
}

// [CLS] + one id per byte mod 6 (ids 4 to 9) + [SEP], at most 512 ids.
std::optional<std::vector<std::uint32_t>> tokenize(std::string_view text) {
    std::vector<std::uint32_t> ids = {2};
    for (char c : text.substr(0, 510)) ids.push_back(4u + static_cast<unsigned char>(c) % 6u);
    ids.push_back(3);
    return ids;
}

// The pipeline on the sixteen texts, on a thread of its own (so that its working buffers are
// fresh and are freed when it ends).
std::vector<EmbeddingVector> reference_vectors(const TextEncoder& encoder, WorkerPool& pool) {
    std::vector<EmbeddingVector> want;
    std::thread([&] {
        const auto texts = sixteen_texts();
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        auto got = embed_texts_with(encoder, views, tokenize, pool);
        if (got) want = std::move(got).value();
    }).join();
    return want;
}

// For the address-space limit to bite, before any thread starts: one heap for every thread (the
// allocator would otherwise retry a failed allocation in another thread's heap, reserved whole in
// advance, so that the limit never shows), and large blocks mapped and unmapped on their own (so
// that the memory of the unlimited runs goes back to the system rather than serving the limited
// ones).
const bool one_heap_and_mapped_large_blocks =
    mallopt(M_ARENA_MAX, 1) == 1 && mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

std::uint64_t address_space_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

class EncoderMemory : public ::testing::Test {
protected:
    void SetUp() override { counted_allocation::mark_test_thread(); }
};

// For every N, the Nth allocation of the pipeline's call on sixteen texts over two threads fails:
// each such call returns a failure (or, once N passes the call's allocations, the vectors), and
// the next call without a failure gives the vectors bit for bit.
TEST_F(EncoderMemory, EveryAllocationOfACallFailsCleanly) {
    SKIP_UNDER_EMULATION("hundreds of pipeline calls take over ten minutes; the native and sanitizer builds run it");
    const TextEncoder encoder = make_text_encoder(random_weights(SERVED_SHAPE, 5), settings_for(SERVED_SHAPE));
    WorkerPool pool(2);
    const std::vector<EmbeddingVector> want = reference_vectors(encoder, pool);
    ASSERT_EQ(want.size(), MAX_TEXTS);
    const auto texts = sixteen_texts();
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    long failures = 0;
    for (long n = 0;; ++n) {
        SCOPED_TRACE(n);
        counted_allocation::fail_after(n);
        Result<std::vector<EmbeddingVector>, ServiceError> got = fail(ServiceError{});
        EXPECT_NO_THROW(got = embed_texts_with(encoder, views, tokenize, pool));
        counted_allocation::fail_after(-1);
        if (!counted_allocation::failed_one()) {
            ASSERT_TRUE(got.ok()) << got.error().message;
            break;
        }
        ++failures;
        if (got.ok()) continue;  // the failed allocation was one the call could do without
        const auto again = embed_texts_with(encoder, views, tokenize, pool);
        ASSERT_TRUE(again.ok()) << again.error().message;
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same_bits(want[i], (*again)[i])) << "text " << i;
    }
    EXPECT_GT(failures, 0);
}

// Not one allocation on a pool worker during the forward pass, the grouped pass or the pipeline,
// with three threads, on fresh working buffers and on grown ones.
TEST_F(EncoderMemory, NothingIsAllocatedOnAPoolWorker) {
    TinyShape shape = SERVED_SHAPE;
    const TextEncoder encoder = make_text_encoder(random_weights(shape, 6), settings_for(shape));
    WorkerPool pool(3);
    const auto texts = sixteen_texts();
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::vector<std::uint32_t> ids(300, 5u), types(300, 0u);
    const std::vector<std::vector<std::uint32_t>> sequences = {ids, {2, 4, 3}};
    for (int round = 0; round < 2; ++round) {
        std::thread([&] {
            counted_allocation::mark_test_thread();
            for (int call = 0; call < 2; ++call) {
                counted_allocation::watch_other_threads(true);
                const bool forward = encoder_forward(encoder, IdTensor{ids, {1, ids.size()}},
                                                     IdTensor{types, {1, types.size()}}, std::nullopt, pool)
                                         .ok();
                const bool first = encoder_pooled(encoder, sequences, pool).ok();
                const bool pipeline = embed_texts_with(encoder, views, tokenize, pool).ok();
                counted_allocation::watch_other_threads(false);
                EXPECT_TRUE(forward && first && pipeline);
                EXPECT_EQ(counted_allocation::other_thread_allocations(), 0) << "round " << round << ", call " << call;
            }
        }).join();
    }
}

// Calls under an address-space limit a little above the process's size, raised 2 MiB at a time:
// first they fail (out of memory for the output or the working buffers), never with an
// exception, then they succeed with the vectors and hidden states of an unlimited run.
TEST_F(EncoderMemory, CallsUnderAnAddressSpaceLimit) {
    if (built_with_sanitizer()) GTEST_SKIP() << "address-space limits and a sanitizer's shadow memory";
    SKIP_UNDER_EMULATION("the address-space limit would bound the emulator's own reservations, not the program's");
    TinyShape shape;
    shape.layers = 2;
    const TextEncoder small = make_text_encoder(random_weights(shape, 7), settings_for(shape));
    const TextEncoder served = make_text_encoder(random_weights(SERVED_SHAPE, 8), settings_for(SERVED_SHAPE));
    WorkerPool pool(2);
    // A batch of 1,000 rows of 40 ids: 10 MB of output and 50 MB of working buffers.
    const std::size_t batch = 1000, n = 40;
    std::vector<std::uint32_t> ids(batch * n), types(batch * n, 0u);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i % 50);
    const IdTensor id_tensor{ids, {batch, n}}, type_tensor{types, {batch, n}};
    std::vector<float> want_hidden;
    std::thread([&] {
        auto got = encoder_forward(small, id_tensor, type_tensor, std::nullopt, pool);
        if (got) want_hidden = std::move(got->values);
    }).join();
    ASSERT_FALSE(want_hidden.empty());
    const std::vector<EmbeddingVector> want_vectors = reference_vectors(served, pool);
    ASSERT_EQ(want_vectors.size(), MAX_TEXTS);
    const auto texts = sixteen_texts();
    const std::vector<std::string_view> views(texts.begin(), texts.end());

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
    // On the test's own thread, whose working buffers are far smaller than the batch needs.
    {
        ASSERT_TRUE(one_heap_and_mapped_large_blocks);
        const std::uint64_t base = address_space_bytes();
        ASSERT_GT(base, 0u);
        int failed = 0, succeeded = 0;
        bool forward_done = false, pipeline_done = false;
        for (std::uint64_t headroom = 0; headroom <= (std::uint64_t{512} << 20) && !(forward_done && pipeline_done);
             headroom += std::uint64_t{2} << 20) {
            SCOPED_TRACE(headroom >> 20);
            rlimit limit = original;
            limit.rlim_cur = base + headroom;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
            if (!forward_done) {
                Result<HiddenStates, EncoderError> got = fail(EncoderError{});
                EXPECT_NO_THROW(got = encoder_forward(small, id_tensor, type_tensor, std::nullopt, pool));
                if (got.ok()) {
                    forward_done = true;
                    ++succeeded;
                    EXPECT_TRUE(same_bits(want_hidden, got->values));
                } else {
                    ++failed;
                }
            }
            if (!pipeline_done) {
                Result<std::vector<EmbeddingVector>, ServiceError> got = fail(ServiceError{});
                EXPECT_NO_THROW(got = embed_texts_with(served, views, tokenize, pool));
                if (got.ok()) {
                    pipeline_done = true;
                    ++succeeded;
                    for (std::size_t i = 0; i < want_vectors.size(); ++i)
                        EXPECT_TRUE(same_bits(want_vectors[i], (*got)[i])) << "text " << i;
                } else {
                    ++failed;
                }
            }
        }
        ASSERT_EQ(setrlimit(RLIMIT_AS, &original), 0);
        EXPECT_GT(failed, 0);
        EXPECT_EQ(succeeded, 2);
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &original), 0);
}

}  // namespace
