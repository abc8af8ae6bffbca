// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// TextEncoder: the BERT encoder's weights and settings, immutable once built, and its forward
// pass. The model library's binding (build_text_encoder, model/encoder_binding.cpp) takes the
// encoder's tensors out of the loaded weights file into EncoderWeights and calls
// make_text_encoder, which prepares the packed forms the forward pass reads; tests and benchmarks
// call it with weights of their own. The embedding pipeline (embed_texts.h) then runs
// encoder_forward, or encoder_first_positions for a group of texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

class WorkerPool;

// A tensor of 32-bit floats, row-major. data may alias a buffer owned elsewhere (a float32
// tensor of the weights file is taken without a copy); the shared_ptr keeps that buffer alive.
struct WeightTensor {
    std::shared_ptr<const float> data;
    std::vector<std::uint64_t> shape;

    std::size_t element_count() const {
        std::size_t n = 1;
        for (std::uint64_t e : shape) n *= static_cast<std::size_t>(e);
        return n;
    }
};

enum class Activation { GELU_ERF, GELU_TANH, RELU };  // "gelu", "geluapproximate", "relu"

// Linear projections are stored [outputs, inputs]; biases [outputs].
struct EncoderLayerWeights {
    WeightTensor query_weight, query_bias;                    // [A, H], [A]
    WeightTensor key_weight, key_bias;                        // [A, H], [A]
    WeightTensor value_weight, value_bias;                    // [A, H], [A]
    WeightTensor attention_output_weight, attention_output_bias;  // [H, H], [H]
    WeightTensor attention_norm_weight, attention_norm_bias;      // [H], [H]
    WeightTensor intermediate_weight, intermediate_bias;          // [I, H], [I]
    WeightTensor output_weight, output_bias;                      // [H, I], [H]
    WeightTensor output_norm_weight, output_norm_bias;            // [H], [H]
};

struct EncoderWeights {
    WeightTensor word_embeddings;        // [V, H]
    WeightTensor position_embeddings;    // [M, H]
    WeightTensor token_type_embeddings;  // [T, H]
    WeightTensor embedding_norm_weight;  // [H]
    WeightTensor embedding_norm_bias;    // [H]
    std::vector<EncoderLayerWeights> layers;
};

struct EncoderSettings {
    std::uint64_t hidden_size = 0;  // H
    std::uint64_t num_heads = 0;    // h, at least 1
    std::uint64_t head_size = 0;    // d = H / h (integer division); A = h * d
    Activation activation = Activation::GELU_ERF;
    double layer_norm_eps = 0.0;  // rounded to float32 once per layer normalisation
    double dropout_rate = 0.0;    // kept, never applied
};

struct EncoderError {
    std::string message;
};

struct PreparedEncoder;  // the engine's own forms of the weights (packed panels), built once

class TextEncoder {
public:
    TextEncoder(EncoderWeights weights, EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared);
    TextEncoder(TextEncoder&&) noexcept;
    TextEncoder& operator=(TextEncoder&&) noexcept;
    ~TextEncoder();

    // The weights as given, except that the projection weights of every layer (query, key,
    // value, attention output, intermediate, output) and the query, key and value biases have
    // been replaced by their packed forms in prepared(): their WeightTensor keeps its shape and
    // its data is null.
    const EncoderWeights& weights() const { return weights_; }
    const EncoderSettings& settings() const { return settings_; }
    const PreparedEncoder& prepared() const { return *prepared_; }

private:
    EncoderWeights weights_;
    EncoderSettings settings_;
    std::unique_ptr<PreparedEncoder> prepared_;
};

// Builds the encoder from weights whose shapes the loader has already checked against the
// settings. Prepares whatever the forward pass needs once (the projection weights packed into
// panels for the matrix products, the kernel set for this CPU) and drops its references to the
// projection weights it packed, so that once the caller releases its own references (the weights
// store) the model is held once. Never fails (allocation failure aside).
[[nodiscard]] TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings);
