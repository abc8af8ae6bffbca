// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The encoder's entry points for tests, benchmarks, fuzz targets and tools: an encoder built from
// weights held in memory. Not linked into the service, which builds its encoder only from a
// weights file (load_text_encoder, model/encoder_binding.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "embed/text_encoder.h"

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

struct EncoderTensor;

// The member of EncoderWeights (embedding part) or of one EncoderLayerWeights (layer part) that
// holds the tensor of a row of the tensor table (encoder_tensors.h).
WeightTensor& weight_of(EncoderWeights& weights, const EncoderTensor& tensor, std::size_t layer);

// Builds the encoder from weights whose shapes are those the tensor table (encoder_tensors.h)
// gives the dimensions they imply (V, M, T from the tables' rows, I from the first layer's
// intermediate bias, 0 without layers, L from the layers, H and the heads from the settings), as
// the loader checks them. Goes through EncoderBuilder, the one packer: every tensor is copied
// into the encoder's arena or packed into it, and the reference to it dropped, so that once the
// caller releases its own references (the weights store) the model is held once. Never fails
// (allocation failure aside: bad_alloc).
[[nodiscard]] TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings);
