// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// TextEncoder: the BERT encoder's weights and settings, immutable once built, and its forward
// pass. The model library's loader (load_text_encoder, model/encoder_binding.cpp) reads the
// encoder's tensors out of the weights file straight into an EncoderBuilder (encoder_builder.h),
// which packs them into the forms the forward pass reads; make_text_encoder does the same from
// weights held in memory (EncoderWeights: the tests, the benchmarks and the test-support weight
// store). The embedding pipeline (embed_texts.h) then runs encoder_forward, or
// encoder_pooled for a group of texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "embed/activation.h"
#include "embed/pooling.h"

class WorkerPool;

// A tensor of 32-bit floats, row-major, as make_text_encoder takes it. data may alias a buffer
// owned elsewhere (a float32 tensor of the weights file is taken without a copy); the shared_ptr
// keeps that buffer alive.
struct WeightTensor {
    std::shared_ptr<const float> data;
    std::vector<std::uint64_t> shape;

    std::size_t element_count() const {
        std::size_t n = 1;
        for (std::uint64_t e : shape) n *= static_cast<std::size_t>(e);
        return n;
    }
};

// The encoder's tensors as make_text_encoder takes them. Linear projections are stored
// [outputs, inputs]; biases [outputs].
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

// The model's letters: V words, H hidden width, M positions, T token types, I intermediate width,
// A attention width (heads times head size).
enum class Letter : std::uint8_t { V, H, M, T, I, A };

// The model's dimensions, L layers among them.
struct EncoderDims {
    std::uint64_t V = 0, H = 0, M = 0, T = 0, I = 0, L = 0;
    std::uint64_t heads = 0;  // at least 1
    std::uint64_t d = 0;      // head size, H / heads rounded down
    std::uint64_t A = 0;      // heads * d, at most H

    std::uint64_t extent(Letter letter) const {
        switch (letter) {
            case Letter::V: return V;
            case Letter::H: return H;
            case Letter::M: return M;
            case Letter::T: return T;
            case Letter::I: return I;
            case Letter::A: return A;
        }
        return 0;
    }
};

struct EncoderSettings {
    std::uint64_t hidden_size = 0;  // H
    std::uint64_t num_heads = 0;    // h, at least 1
    std::uint64_t head_size = 0;    // d = H / h (integer division); A = h * d
    Activation activation = Activation::GELU_ERF;
    Pooling pooling = Pooling::CLS;  // how a sequence's vector is made from the last layer (pooling.h)
    double layer_norm_eps = 0.0;  // rounded to float32 once per layer normalisation
    double dropout_rate = 0.0;    // kept, never applied
};

struct EncoderError {
    std::string message;
};

struct PreparedEncoder;  // everything the forward pass reads (prepared_encoder.h), built once

class TextEncoder {
public:
    TextEncoder(EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared);
    TextEncoder(TextEncoder&&) noexcept;
    TextEncoder& operator=(TextEncoder&&) noexcept;
    ~TextEncoder();

    // The model's dimensions, as the loader read them or as make_text_encoder took them from the
    // weights' shapes (where, without layers, I is 0).
    const EncoderDims& dims() const;
    const EncoderSettings& settings() const { return settings_; }
    const PreparedEncoder& prepared() const { return *prepared_; }

private:
    EncoderSettings settings_;
    std::unique_ptr<PreparedEncoder> prepared_;
};

// Builds the encoder from weights whose shapes are those the tensor table (encoder_tensors.h)
// gives the dimensions they imply (V, M, T from the tables' rows, I from the intermediate bias,
// L from the layers, H and the heads from the settings), as the loader checks them. Goes through
// EncoderBuilder, the one packer: every tensor is copied into the encoder's arena or packed
// into it, and the reference to it dropped, so that once the caller releases its own references
// (the weights store) the model is held once. Never fails (allocation failure aside: bad_alloc).
[[nodiscard]] TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings);
