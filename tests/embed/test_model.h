// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Tiny random encoders for the tests, and a literal forward pass to check the engine against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "embed/work_balance.h"
#include "tools/encoder_testing.h"
#include "tools/tiny_model.h"

// Every tensor filled from a fixed-seed generator, of the shapes the loader would check. The
// returned weights keep their own references to every buffer, so they stay readable after
// make_text_encoder has dropped its own references to them.
EncoderWeights random_weights(const TinyShape& shape, std::uint64_t seed);

// The forward pass of one sequence written out step by step, with the heads split into
// contiguous [h, n, d] blocks, every product by gemm_reference and every element-wise step as
// its own literal loop (only erf32 is the engine's), so that a change to an engine kernel cannot
// change the expectation with it.
// bias: [n, n] attention bias rows, or empty for none. Returns [n, H].
std::vector<float> reference_forward(const EncoderWeights& weights, const EncoderSettings& settings,
                                     std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                                     const std::vector<float>& bias);

// Row shares fixed on the calling thread for the life of the object (none given: the even shares
// that follow the measurements), and returned to those after.
class PinnedShares {
public:
    explicit PinnedShares(std::span<const double> weights) {
        if (!weights.empty()) WorkBalance::of_this_thread().pin(weights);
    }
    ~PinnedShares() { WorkBalance::of_this_thread().unpin(); }
    PinnedShares(const PinnedShares&) = delete;
    PinnedShares& operator=(const PinnedShares&) = delete;
};
