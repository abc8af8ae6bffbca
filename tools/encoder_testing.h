// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The encoder's entry points for tests, benchmarks, fuzz targets and tools: an encoder built from
// weights held in memory, and its forward pass on any kernel set. Not linked into the service,
// which builds its encoder only from a weights file (load_text_encoder, model/encoder_binding.h)
// and runs the kernel set chosen at build time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "embed/embed_texts.h"
#include "embed/encoder.h"
#include "embed/text_encoder.h"

struct KernelSet;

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
    std::uint64_t heads = 0;             // h: the attention splits its A = h * (H / h) features into h heads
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
// intermediate bias, 0 without layers, L from the layers, H from the word table's columns, the
// heads from `heads`), as
// the loader checks them. Goes through EncoderBuilder, the one packer: every tensor is copied
// into the encoder's arena or packed into it, and the reference to it dropped, so that once the
// caller releases its own references (the weights store) the model is held once. Never fails
// (allocation failure aside: bad_alloc).
[[nodiscard]] TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings);

// encoder_forward (embed/encoder.h) with a given kernel set instead of the one chosen at build
// time; `kernels` must be one this CPU runs (available_kernels). Every kernel set gives the same
// bits.
[[nodiscard]] Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                                 const IdTensor& type_ids,
                                                                 const std::optional<MaskTensor>& mask,
                                                                 WorkerPool& pool, const KernelSet& kernels);

// The numeric part of one text: token ids [1, n] with zero type ids and no mask through the
// encoder, its positions pooled as the encoder's settings say (embed/pooling.h; for CLS,
// position 0) and scaled to unit length (normalize_embedding).
// Fails with "Empty token sequence" for no ids, the encoder's error wrapped, or "Invalid model
// output".
[[nodiscard]] Result<EmbeddingVector, ServiceError> embed_token_ids(const TextEncoder& encoder,
                                                                    std::span<const std::uint32_t> ids,
                                                                    WorkerPool& pool);

// A text's token ids, or nullopt when the tokenizer fails on it.
using TokenizeText = std::function<std::optional<std::vector<std::uint32_t>>(std::string_view text)>;

// embed_texts (embed/embed_texts.h) with the tokenizer given as a function: the same loop, the
// limits first, then the texts in order, each tokenized ("Tokenization failed" on nullopt) and
// checked ("Empty token sequence", the encoder's id checks) before the next is tokenized.
// Consecutive texts of up to MAX_TOKENS ids in all are run through the encoder together
// (encoder_pooled), which gives every text exactly the vector embed_token_ids gives it
// alone; the first failing text in order decides the result.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts_with(const TextEncoder& encoder,
                                                                                  std::span<const std::string_view> texts,
                                                                                  const TokenizeText& tokenize,
                                                                                  WorkerPool& pool);
