// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Tiny random encoders for the tests, and a literal forward pass to check the engine against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/encoder_testing.h"

struct TinyShape {
    std::size_t hidden = 64;     // H
    std::size_t heads = 2;       // h (d = H / h)
    std::size_t inter = 96;      // I
    std::size_t layers = 2;      // L
    std::size_t vocab = 50;      // V
    std::size_t positions = 40;  // M
    std::size_t types = 2;       // T
    Activation activation = Activation::GELU_ERF;
    double eps = 1e-12;
};

// Every tensor filled from a fixed-seed generator, of the shapes the loader would check. The
// returned weights keep their own references to every buffer, so they stay readable after
// make_text_encoder has dropped its own references to them.
EncoderWeights random_weights(const TinyShape& shape, std::uint64_t seed);
EncoderSettings settings_for(const TinyShape& shape);

// The forward pass of one sequence written out step by step, with the heads split into
// contiguous [h, n, d] blocks, every product by gemm_reference and every element-wise step as
// its own literal loop (only erf32 is the engine's), so that a change to an engine kernel cannot
// change the expectation with it.
// bias: [n, n] attention bias rows, or empty for none. Returns [n, H].
std::vector<float> reference_forward(const EncoderWeights& weights, const EncoderSettings& settings,
                                     std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                                     const std::vector<float>& bias);
