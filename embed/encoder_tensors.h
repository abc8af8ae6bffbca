// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The encoder's tensors, one row each: the name a weights file gives it, its shape in the model's
// letters, and its place in the built encoder (a member of EncoderEmbeddings or EncoderLayer, packed or kept as
// stored, and its part of a stacked member). The loader takes tensors in the order of these rows
// (which decides the error reported when several are missing); EncoderBuilder places them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "embed/prepared_encoder.h"
#include "embed/text_encoder.h"

struct EncoderTensor {
    std::string_view name;  // after the prefix (embedding part) or the layer's prefix
    std::uint8_t rank;      // 1 or 2
    std::array<Letter, 2> shape;

    // Its place in the encoder: an embedding table or vector, or a layer's member.
    EmbeddingTable EncoderEmbeddings::*table;
    std::span<const float> EncoderEmbeddings::*vector;
    std::span<const float> EncoderLayer::*place;
    bool packed;         // a projection weight: packed from a staging area into `place`
    std::uint8_t part;   // its part of `place` when that stacks several tensors (QkvLayout::Part)
    std::uint8_t parts;  // how many tensors `place` stacks: 1, or QkvLayout::PARTS

    std::array<std::uint64_t, 2> extents(const EncoderDims& dims) const {
        return {dims.extent(shape[0]), dims.extent(shape[1])};
    }
};

namespace encoder_tensors_detail {
using E = EncoderEmbeddings;
using Ly = EncoderLayer;
using Place = std::span<const float> Ly::*;
using enum Letter;
constexpr auto QUERY = static_cast<std::uint8_t>(QkvLayout::QUERY);
constexpr auto KEY = static_cast<std::uint8_t>(QkvLayout::KEY);
constexpr auto VALUE = static_cast<std::uint8_t>(QkvLayout::VALUE);

constexpr EncoderTensor table(std::string_view name, Letter rows, EmbeddingTable E::*t) {
    return EncoderTensor{name, 2, {rows, H}, t, nullptr, nullptr, false, 0, 1};
}
constexpr EncoderTensor vector(std::string_view name, std::span<const float> E::*v) {
    return EncoderTensor{name, 1, {H, H}, nullptr, v, nullptr, false, 0, 1};
}
// A projection weight [outputs, inputs], packed.
constexpr EncoderTensor weight(std::string_view name, Letter a, Letter b, Place p) {
    return EncoderTensor{name, 2, {a, b}, nullptr, nullptr, p, true, 0, 1};
}
// A vector [a], kept as stored.
constexpr EncoderTensor kept(std::string_view name, Letter a, Place p) {
    return EncoderTensor{name, 1, {a, a}, nullptr, nullptr, p, false, 0, 1};
}
// Part `part` of the query | key | value stack.
constexpr EncoderTensor stacked(EncoderTensor t, std::uint8_t part) {
    t.part = part;
    t.parts = static_cast<std::uint8_t>(QkvLayout::PARTS);
    return t;
}

// Names begin with the prefix of the attempt (empty, or "model_type.").
inline constexpr EncoderTensor EMBEDDING[] = {
    table("embeddings.word_embeddings.weight", V, &E::word),
    table("embeddings.position_embeddings.weight", M, &E::position),
    table("embeddings.token_type_embeddings.weight", T, &E::token_type),
    vector("embeddings.LayerNorm.weight", &E::norm_weight),
    vector("embeddings.LayerNorm.bias", &E::norm_bias),
};

// Query, key and value weights (and biases) are stacked in the order of QkvLayout.
inline constexpr EncoderTensor LAYER[] = {
    stacked(weight("attention.self.query.weight", A, H, &Ly::qkv), QUERY),
    stacked(kept("attention.self.query.bias", A, &Ly::qkv_bias), QUERY),
    stacked(weight("attention.self.value.weight", A, H, &Ly::qkv), VALUE),
    stacked(kept("attention.self.value.bias", A, &Ly::qkv_bias), VALUE),
    stacked(weight("attention.self.key.weight", A, H, &Ly::qkv), KEY),
    stacked(kept("attention.self.key.bias", A, &Ly::qkv_bias), KEY),
    weight("attention.output.dense.weight", H, H, &Ly::attention_output),
    kept("attention.output.dense.bias", H, &Ly::attention_output_bias),
    kept("attention.output.LayerNorm.weight", H, &Ly::attention_norm_weight),
    kept("attention.output.LayerNorm.bias", H, &Ly::attention_norm_bias),
    weight("intermediate.dense.weight", I, H, &Ly::intermediate),
    kept("intermediate.dense.bias", I, &Ly::intermediate_bias),
    weight("output.dense.weight", H, I, &Ly::output),
    kept("output.dense.bias", H, &Ly::output_bias),
    kept("output.LayerNorm.weight", H, &Ly::output_norm_weight),
    kept("output.LayerNorm.bias", H, &Ly::output_norm_bias),
};
}  // namespace encoder_tensors_detail

// The embedding part's tensors.
inline constexpr const auto& EMBEDDING_TENSORS = encoder_tensors_detail::EMBEDDING;
// Layer i's tensors: their names begin with the prefix of the attempt, then "encoder.layer.<i>."
// (i in decimal).
inline constexpr std::string_view LAYER_PREFIX = "encoder.layer.";
inline constexpr const auto& LAYER_TENSORS = encoder_tensors_detail::LAYER;

inline constexpr std::size_t EMBEDDING_TENSOR_COUNT = std::size(EMBEDDING_TENSORS);
inline constexpr std::size_t LAYER_TENSOR_COUNT = std::size(LAYER_TENSORS);
