// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Tiny models for tests, fuzz targets and benchmarks: each shape written once, here, and the
// forms the tests take it in (the encoder's settings, a writer's recipe, the configuration that
// asks for exactly its tensors). Not part of the service.

#include <cstddef>
#include <cstdint>

#include "common/served_model.h"
#include "embed/activation.h"
#include "embed/text_encoder.h"
#include "model/model_config.h"
#include "tools/model_writer.h"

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

// The weights tests' encoder: H 8, 2 heads of 4, I 16, 4 positions, 2 token types, 10 words,
// 2 layers, the tanh form of GELU.
inline constexpr TinyShape SMALL_MODEL{
    .hidden = 8, .heads = 2, .inter = 16, .layers = 2, .vocab = 10, .positions = 4, .types = 2,
    .activation = Activation::GELU_TANH};

// The least that has every tensor: H 4, 2 heads of 2, I 4, 1 layer, 2 words, 2 positions, 1
// token type.
inline constexpr TinyShape SMALLEST_MODEL{
    .hidden = 4, .heads = 2, .inter = 4, .layers = 1, .vocab = 2, .positions = 2, .types = 1};

// The served model's widths (H, heads, positions) with a short intermediate width, 10 words and
// `layers` layers: what the embedding pipeline needs (EMBEDDING_DIM floats per vector, texts up to
// MAX_TOKENS ids) at a fraction of the served model's cost.
constexpr TinyShape served_width_model(std::size_t layers) {
    return TinyShape{.hidden = EMBEDDING_DIM, .heads = 12, .inter = 64, .layers = layers, .vocab = 10,
                     .positions = MAX_TOKENS};
}

// The settings the encoder's forward pass reads for `shape` (dropout 0.1, never applied).
EncoderSettings settings_for(const TinyShape& shape);

// The writer's recipe of `shape` (F32, no name prefix, the writer's own tokenizer), seeded.
ModelRecipe recipe_for(const TinyShape& shape, std::uint64_t seed);

// SMALL_MODEL's recipe, seed 7: the model the weights tests write and read.
ModelRecipe small_recipe();

// The configuration of a recipe, read by the service's own configuration reader from the
// config.json the writer makes of it (model_config_json), with V = recipe.vocab_size.
ModelConfig config_for(const ModelRecipe& recipe);
