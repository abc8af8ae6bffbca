// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The encoder's tensors, one row each: the name a weights file gives it, its shape in the model's
// letters, and the member of EncoderWeights or EncoderLayerWeights it fills. The loader takes
// tensors in the order of these rows (which decides the error reported when several are missing).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "embed/text_encoder.h"

// The model's letters: V words, H hidden width, M positions, T token types, I intermediate width,
// A attention width (heads times head size).
enum class Letter : std::uint8_t { V, H, M, T, I, A };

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

struct EncoderTensor {
    std::string_view name;  // after the prefix (embedding part) or the layer's prefix
    std::uint8_t rank;      // 1 or 2
    std::array<Letter, 2> shape;
    WeightTensor EncoderWeights::*embedding;   // the embedding part's member, else null
    WeightTensor EncoderLayerWeights::*layer;  // a layer's member, else null

    std::array<std::uint64_t, 2> extents(const EncoderDims& dims) const {
        return {dims.extent(shape[0]), dims.extent(shape[1])};
    }
};

namespace encoder_tensors_detail {
using W = EncoderWeights;
using Lw = EncoderLayerWeights;
constexpr EncoderTensor embedding(std::string_view name, std::uint8_t rank, Letter a, Letter b, WeightTensor W::*m) {
    return EncoderTensor{name, rank, {a, b}, m, nullptr};
}
constexpr EncoderTensor layer(std::string_view name, std::uint8_t rank, Letter a, Letter b, WeightTensor Lw::*m) {
    return EncoderTensor{name, rank, {a, b}, nullptr, m};
}
}  // namespace encoder_tensors_detail

// Names begin with the prefix of the attempt (empty, or "model_type.").
inline constexpr EncoderTensor EMBEDDING_TENSORS[] = {
    encoder_tensors_detail::embedding("embeddings.word_embeddings.weight", 2, Letter::V, Letter::H,
                                      &EncoderWeights::word_embeddings),
    encoder_tensors_detail::embedding("embeddings.position_embeddings.weight", 2, Letter::M, Letter::H,
                                      &EncoderWeights::position_embeddings),
    encoder_tensors_detail::embedding("embeddings.token_type_embeddings.weight", 2, Letter::T, Letter::H,
                                      &EncoderWeights::token_type_embeddings),
    encoder_tensors_detail::embedding("embeddings.LayerNorm.weight", 1, Letter::H, Letter::H,
                                      &EncoderWeights::embedding_norm_weight),
    encoder_tensors_detail::embedding("embeddings.LayerNorm.bias", 1, Letter::H, Letter::H,
                                      &EncoderWeights::embedding_norm_bias),
};

// Layer i's names begin with the prefix of the attempt, then "encoder.layer.<i>." (i in decimal).
inline constexpr std::string_view LAYER_PREFIX = "encoder.layer.";
inline constexpr EncoderTensor LAYER_TENSORS[] = {
    encoder_tensors_detail::layer("attention.self.query.weight", 2, Letter::A, Letter::H,
                                  &EncoderLayerWeights::query_weight),
    encoder_tensors_detail::layer("attention.self.query.bias", 1, Letter::A, Letter::A,
                                  &EncoderLayerWeights::query_bias),
    encoder_tensors_detail::layer("attention.self.value.weight", 2, Letter::A, Letter::H,
                                  &EncoderLayerWeights::value_weight),
    encoder_tensors_detail::layer("attention.self.value.bias", 1, Letter::A, Letter::A,
                                  &EncoderLayerWeights::value_bias),
    encoder_tensors_detail::layer("attention.self.key.weight", 2, Letter::A, Letter::H,
                                  &EncoderLayerWeights::key_weight),
    encoder_tensors_detail::layer("attention.self.key.bias", 1, Letter::A, Letter::A, &EncoderLayerWeights::key_bias),
    encoder_tensors_detail::layer("attention.output.dense.weight", 2, Letter::H, Letter::H,
                                  &EncoderLayerWeights::attention_output_weight),
    encoder_tensors_detail::layer("attention.output.dense.bias", 1, Letter::H, Letter::H,
                                  &EncoderLayerWeights::attention_output_bias),
    encoder_tensors_detail::layer("attention.output.LayerNorm.weight", 1, Letter::H, Letter::H,
                                  &EncoderLayerWeights::attention_norm_weight),
    encoder_tensors_detail::layer("attention.output.LayerNorm.bias", 1, Letter::H, Letter::H,
                                  &EncoderLayerWeights::attention_norm_bias),
    encoder_tensors_detail::layer("intermediate.dense.weight", 2, Letter::I, Letter::H,
                                  &EncoderLayerWeights::intermediate_weight),
    encoder_tensors_detail::layer("intermediate.dense.bias", 1, Letter::I, Letter::I,
                                  &EncoderLayerWeights::intermediate_bias),
    encoder_tensors_detail::layer("output.dense.weight", 2, Letter::H, Letter::I, &EncoderLayerWeights::output_weight),
    encoder_tensors_detail::layer("output.dense.bias", 1, Letter::H, Letter::H, &EncoderLayerWeights::output_bias),
    encoder_tensors_detail::layer("output.LayerNorm.weight", 1, Letter::H, Letter::H,
                                  &EncoderLayerWeights::output_norm_weight),
    encoder_tensors_detail::layer("output.LayerNorm.bias", 1, Letter::H, Letter::H,
                                  &EncoderLayerWeights::output_norm_bias),
};

inline constexpr std::size_t EMBEDDING_TENSOR_COUNT = std::size(EMBEDDING_TENSORS);
inline constexpr std::size_t LAYER_TENSOR_COUNT = std::size(LAYER_TENSORS);
