// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Allocation failures during a load: the Nth allocation of load_model (operator new or a model
// buffer) fails, for every N up to the number a load makes. Each such load must end in an error
// value (never a crash or an escaping exception), hold on to nothing afterwards, and leave the
// next load able to succeed.
//
// This binary replaces the global operator new and delete to count and fail allocations
// (counted_allocation), so it holds these tests only.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/page_memory.h"
#include "embed/encoder_builder.h"
#include "model/load_model.h"
#include "model/tensor_buffer.h"
#include "tests/support/counted_allocation.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

bool buffer_gate(std::size_t) { return !counted_allocation::fail_this_allocation(); }

struct Leftovers {
    std::size_t bytes = counted_allocation::live_bytes();
    std::size_t buffers = live_buffer_count();
};

// Runs attempt() (true when it succeeded) with its allocation n failing, for n = 0, 1, ... until a
// run fails no allocation, which must succeed; after each run that did fail one, failed(n,
// before, after) checks what the run left behind. Stops at the first test failure. Returns how
// many runs failed an allocation.
template <typename Attempt, typename Failed>
long fail_each_allocation(const Attempt& attempt, const Failed& failed) {
    long faults = 0;
    for (long n = 0;; ++n) {
        const Leftovers before;
        counted_allocation::fail_after(n);
        const bool ok = attempt();
        counted_allocation::fail_after(-1);
        const Leftovers after;
        if (!counted_allocation::failed_one()) {
            EXPECT_TRUE(ok) << "allocation " << n;
            return faults;
        }
        ++faults;
        failed(n, before, after);
        if (::testing::Test::HasFailure()) return faults;
    }
}

// The served shape with one layer and a short intermediate width, so that a load is quick.
ModelRecipe small_served_recipe() {
    ModelRecipe s;
    s.layers = 1;
    s.intermediate = 32;
    return s;
}

TEST(LoadFaults, EveryAllocationOfALoadFailsCleanly) {
    TempDir dir;
    ASSERT_TRUE(write_model_directory(dir.path(), small_served_recipe()).ok());
    // Anything a first load sets up once for the process (kernel choice, tables) is in place.
    ASSERT_TRUE(load_model(dir.path()).ok());
    set_allocation_gate(buffer_gate);
    const long faults = fail_each_allocation([&] { return load_model(dir.path()).ok(); },
                                             [](long n, const Leftovers& before, const Leftovers& after) {
                                                 EXPECT_EQ(after.bytes, before.bytes)
                                                     << "heap bytes kept after failing allocation " << n;
                                                 EXPECT_EQ(after.buffers, before.buffers)
                                                     << "model buffers kept after failing allocation " << n;
                                             });
    set_allocation_gate(nullptr);
    EXPECT_GT(faults, 100);  // the load was really exercised
    auto later = load_model(dir.path());
    EXPECT_TRUE(later.ok()) << later.error().message;
}

// The builder on its own: start() and finish() turn every allocation failure into the error
// value "out of memory", keep nothing, and a later build succeeds.
TEST(LoadFaults, EveryAllocationOfTheBuilderIsAnErrorValue) {
    const EncoderDims k{.V = 3, .H = 4, .M = 2, .T = 1, .I = 5, .L = 2, .heads = 2, .d = 2, .A = 4};
    const std::size_t arena_bytes = EncoderBuilder::arena_floats(k) * sizeof(float);
    std::vector<float> staging(EncoderBuilder::staging_floats(k), 0.5f);
    auto build = [&]() -> Result<TextEncoder, EncoderError> {
        const auto out_of_memory = [] { return EncoderError{"out of memory"}; };
        // The arena's owner (its control block is an allocation too; on failure it frees the arena).
        auto arena = out_of_memory_is_an_error(
            [&]() -> Result<std::shared_ptr<float>, EncoderError> {
                auto* at = static_cast<float*>(page_memory::allocate(arena_bytes));
                if (at == nullptr) return fail(out_of_memory());
                return std::shared_ptr<float>(at, [arena_bytes](float* p) { page_memory::release(p, arena_bytes); });
            },
            out_of_memory);
        if (!arena.ok()) return fail(std::move(arena).error());
        auto builder = EncoderBuilder::start(k, EncoderSettings{}, std::move(arena).value(), staging.data());
        if (!builder.ok()) return fail(std::move(builder).error());
        for (std::size_t l = 0; l < k.L; ++l)
            for (const EncoderTensor& t : LAYER_TENSORS) builder->filled(t, l);
        return builder->finish();
    };
    ASSERT_TRUE(build().ok());  // the kernel choice and the tuning tables are in place
    bool built = false;
    std::string message;
    const long faults = fail_each_allocation(
        [&] {
            auto r = build();
            built = r.ok();
            message = built ? std::string() : r.error().message;
            return built;
        },
        [&](long n, const Leftovers& before, const Leftovers& after) {
            EXPECT_FALSE(built) << "allocation " << n;
            EXPECT_EQ(message, "out of memory") << "allocation " << n;
            EXPECT_EQ(after.bytes, before.bytes) << "heap bytes kept after failing allocation " << n;
        });
    EXPECT_GT(faults, 3);  // start and finish were both exercised
    EXPECT_TRUE(build().ok());
}

}  // namespace
