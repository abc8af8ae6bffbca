// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/encoder_testing.h"

#include <cstring>
#include <new>
#include <string_view>

#include "common/checked.h"
#include "common/page_memory.h"
#include "embed/encoder_builder.h"
#include "embed/encoder_on_kernels.h"
#include "embed/text_groups.h"
#include "embed/encoder_tensors.h"
#include "embed/pooling.h"

namespace {

// The members that hold the tensor table's rows, row for row, each beside its row's name: the
// checks below hold the two lists to the same order.
template <typename Weights>
struct Member {
    std::string_view name;
    // A pointer to member, not to a tensor: one constant row serves every layer, and weight_of
    // applies it to the object it is given.
    WeightTensor Weights::*member;
};

using W = EncoderWeights;
using Lw = EncoderLayerWeights;

constexpr Member<W> EMBEDDING_MEMBERS[] = {
    {"embeddings.word_embeddings.weight", &W::word_embeddings},
    {"embeddings.position_embeddings.weight", &W::position_embeddings},
    {"embeddings.token_type_embeddings.weight", &W::token_type_embeddings},
    {"embeddings.LayerNorm.weight", &W::embedding_norm_weight},
    {"embeddings.LayerNorm.bias", &W::embedding_norm_bias},
};

// Value comes before key because the rows must follow LAYER_TENSORS; swapping two of them stops
// the build at the static_assert below.
constexpr Member<Lw> LAYER_MEMBERS[] = {
    {"attention.self.query.weight", &Lw::query_weight},
    {"attention.self.query.bias", &Lw::query_bias},
    {"attention.self.value.weight", &Lw::value_weight},
    {"attention.self.value.bias", &Lw::value_bias},
    {"attention.self.key.weight", &Lw::key_weight},
    {"attention.self.key.bias", &Lw::key_bias},
    {"attention.output.dense.weight", &Lw::attention_output_weight},
    {"attention.output.dense.bias", &Lw::attention_output_bias},
    {"attention.output.LayerNorm.weight", &Lw::attention_norm_weight},
    {"attention.output.LayerNorm.bias", &Lw::attention_norm_bias},
    {"intermediate.dense.weight", &Lw::intermediate_weight},
    {"intermediate.dense.bias", &Lw::intermediate_bias},
    {"output.dense.weight", &Lw::output_weight},
    {"output.dense.bias", &Lw::output_bias},
    {"output.LayerNorm.weight", &Lw::output_norm_weight},
    {"output.LayerNorm.bias", &Lw::output_norm_bias},
};

template <typename Members, typename Tensors>
constexpr bool same_rows(const Members& members, const Tensors& tensors) {
    // Compared first, so that the index below stays inside both tables.
    if (std::size(members) != std::size(tensors)) return false;
    for (std::size_t i = 0; i < std::size(members); ++i)
        if (members[i].name != tensors[i].name) return false;
    return true;
}
// weight_of takes a row number found in the tensor table and uses it in the member table, so a
// difference in order would hand out another tensor's weights. Checked here, it is a compile error
// instead.
static_assert(same_rows(EMBEDDING_MEMBERS, EMBEDDING_TENSORS), "one member per embedding tensor, in table order");
static_assert(same_rows(LAYER_MEMBERS, LAYER_TENSORS), "one member per layer tensor, in table order");

// The row of `t` in `tensors` (t is one of its rows), or the table's size.
template <typename Tensors>
std::size_t row_of(const Tensors& tensors, const EncoderTensor& t) {
    // Rows are matched by address, not by name: a copy of a row is not found and gives the table's
    // size, which weight_of takes as "not in this table".
    for (std::size_t i = 0; i < std::size(tensors); ++i)
        if (&tensors[i] == &t) return i;
    return std::size(tensors);
}

// A tensor without a shape counts as zero rows, so that dims_of can read weights that were left
// unset.
std::uint64_t rows_of(const WeightTensor& t) { return t.shape.empty() ? 0 : t.shape[0]; }

// Reads the dimensions off the tensors' own shapes; only the head count is taken as given. It
// looks at shapes and never at data, and a missing tensor or an empty layer list gives 0.
EncoderDims dims_of(const EncoderWeights& w) {
    EncoderDims k;
    k.V = rows_of(w.word_embeddings);
    k.M = rows_of(w.position_embeddings);
    k.T = rows_of(w.token_type_embeddings);
    k.H = w.word_embeddings.shape.size() < 2 ? 0 : w.word_embeddings.shape[1];
    k.L = w.layers.size();
    // Only the first layer is asked. The other layers are held to the same size in fill, which
    // compares each tensor's element count with the one these dimensions imply.
    k.I = w.layers.empty() ? 0 : rows_of(w.layers.front().intermediate_bias);
    k.heads = w.heads;
    // Integer division: H = 384 with 12 heads gives d = 32 and A = 384, while H = 10 with 4 heads
    // gives d = 2 and A = 8, less than H. Zero heads give 0 instead of a division by zero.
    k.d = k.heads == 0 ? 0 : k.H / k.heads;
    k.A = k.heads * k.d;
    return k;
}

// A block of the page allocator (huge-page advice from 2 MiB on), freed with its last owner.
std::shared_ptr<float> page_block(std::size_t floats) {
    // An empty request still gets a block of its own, so the allocator is not asked for zero
    // bytes.
    if (floats == 0) floats = 1;
    // Without this the product below could wrap round to a small size, and the block would be far
    // shorter than the caller believes.
    if (floats > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    const std::size_t bytes = floats * sizeof(float);
    auto* p = static_cast<float*>(page_memory::allocate(bytes));
    if (p == nullptr) throw std::bad_alloc();
    // The deleter carries the byte count because release needs it and the pointer alone does not
    // tell it.
    return std::shared_ptr<float>(p, [bytes](float* q) { page_memory::release(q, bytes); });
}

// Copies tensor t (of layer `layer`) into its place and drops the reference to it.
void fill(EncoderBuilder& builder, const EncoderDims& dims, const EncoderTensor& t, std::size_t layer,
          WeightTensor& tensor) {
    const auto e = t.extents(dims);
    // A tensor of rank 1 has only its first extent counted; otherwise the count is rows times
    // columns.
    const auto count = static_cast<std::size_t>(t.rank == 1 ? e[0] : e[0] * e[1]);
    // The copy below reads count floats from the tensor, so its size has to agree before that.
    EMBED_CHECK(tensor.element_count() == count);
    // An empty tensor may have no data, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (count != 0) std::memcpy(builder.destination(t, layer), tensor.data.get(), count * sizeof(float));
    builder.filled(t, layer);
    // Dropped here and not at the end, so that source data with no other owner is freed before the
    // next tensor is copied.
    tensor.data.reset();
}

Result<EmbeddingVector, ServiceError> embed_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                                                WorkerPool& pool) {
    using namespace text_groups;
    if (ids.empty()) return fail(ServiceError::fixed(EMPTY_SEQUENCE));
    // The sequence goes in as a batch of one row, every position of token type 0. No mask is
    // passed, since a single sequence has no padding.
    const std::vector<std::uint32_t> type_ids(ids.size(), 0u);
    const IdTensor token_tensor{ids, {1, ids.size()}};
    const IdTensor type_tensor{type_ids, {1, ids.size()}};
    auto hidden = encoder_forward(encoder, token_tensor, type_tensor, std::nullopt, pool);
    if (!hidden) return fail(ServiceError::wrapping(ENCODER_FAILED, hidden.error().message));
    // The encoder's pooling of the one sequence's positions, as encoder_pooled applies it.
    const PoolingRow& pooling = pooling_row(encoder.settings().pooling);
    // One float per hidden dimension: reduce turns the sequence's positions into a single vector,
    // which is then normalized.
    std::vector<float> pooled(hidden->hidden);
    pooling.reduce(hidden->values.data(), pooling.rows(ids.size()), hidden->hidden, pooled.data());
    return normalize_embedding(pooled);
}

}  // namespace

// The tensor must be a row of one of the two tables itself, as row_of goes by address. The
// embedding table is tried first, and for its rows layer is ignored; a row of the layer table
// needs layer below the number of layers.
WeightTensor& weight_of(EncoderWeights& weights, const EncoderTensor& tensor, std::size_t layer) {
    const std::size_t row = row_of(EMBEDDING_TENSORS, tensor);
    if (row < std::size(EMBEDDING_MEMBERS)) return weights.*(EMBEDDING_MEMBERS[row].member);
    const std::size_t layer_row = row_of(LAYER_TENSORS, tensor);
    EMBED_CHECK(layer_row < std::size(LAYER_MEMBERS) && layer < weights.layers.size());
    return weights.layers[layer].*(LAYER_MEMBERS[layer_row].member);
}

TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings) {
    const EncoderDims dims = dims_of(weights);
    // The builder gets only a raw pointer to the staging block, so this owner has to stay alive
    // until finish has run. The arena's owner is handed over to the builder instead.
    std::shared_ptr<float> staging = page_block(EncoderBuilder::staging_floats(dims));
    auto builder = EncoderBuilder::start(dims, settings, page_block(EncoderBuilder::arena_floats(dims)), staging.get());
    if (!builder.ok()) throw std::bad_alloc();
    // The 0 is only a filler: embedding tensors belong to no layer. Filling empties each tensor's
    // data but leaves its shape.
    for (const EncoderTensor& t : EMBEDDING_TENSORS) fill(*builder, dims, t, 0, weight_of(weights, t, 0));
    for (std::size_t l = 0; l < weights.layers.size(); ++l)
        for (const EncoderTensor& t : LAYER_TENSORS) fill(*builder, dims, t, l, weight_of(weights, t, l));
    auto encoder = builder->finish();
    if (!encoder.ok()) throw std::bad_alloc();
    return std::move(encoder).value();
}

Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                   const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                                   WorkerPool& pool, const KernelSet& kernels) {
    return encoder_forward_on(encoder, token_ids, type_ids, mask, pool, kernels);
}

Result<EmbeddingVector, ServiceError> embed_token_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                                                      WorkerPool& pool) {
    // All of embed_ids runs inside the wrapper, because its vectors can throw std::bad_alloc while
    // callers expect failures in the Result.
    return out_of_memory_is_an_error([&] { return embed_ids(encoder, ids, pool); }, text_groups::out_of_memory);
}

Result<std::vector<EmbeddingVector>, ServiceError> embed_texts_with(const TextEncoder& encoder,
                                                                    std::span<const std::string_view> texts,
                                                                    const TokenizeText& tokenize, WorkerPool& pool) {
    // The caller's tokenize runs inside the wrapper too, as part of the grouped embedding.
    return out_of_memory_is_an_error([&] { return text_groups::embed_in_groups(encoder, texts, tokenize, pool); },
                                     text_groups::out_of_memory);
}
