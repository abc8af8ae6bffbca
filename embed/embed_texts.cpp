// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/embed_texts.h"

#include <cmath>

#include "common/worker_pool.h"
#include "embed/text_groups.h"
#include "tokenizer/tokenizer.h"

// Turns texts into embedding vectors and scales a raw vector to unit length. Both embed_texts
// overloads forward to one template, which passes the encoder, the texts, a tokenizing callback
// and the pool to text_groups::embed_in_groups. Normalisation is a separate function that keeps no
// state.
Result<EmbeddingVector, ServiceError> normalize_embedding(std::span<const float> v) {
    if (v.size() != EMBEDDING_DIM) return fail(ServiceError::fixed(text_groups::INVALID_OUTPUT));
    float s = 0.0f;
    for (float x : v) s = s + x * x;
    const float norm = std::sqrt(s);
    // The float sum can overflow or underflow on finite input: an element of 1e20 squares to
    // infinity, and a vector of 1e-30s sums to zero, so both are refused. A NaN element carries
    // through to norm.
    if (s == 0.0f || std::isinf(norm) || std::isnan(norm)) return fail(ServiceError::fixed(text_groups::INVALID_OUTPUT));
    EmbeddingVector out;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) out[i] = v[i] / norm;
    return out;
}

namespace {

// The ids of encode_ids (special tokens added) for either kind of text: a string_view, which the
// tokenizer checks for UTF-8, or a ValidText, which it takes as checked.
template <typename Text>
Result<std::vector<EmbeddingVector>, ServiceError> embed_model_texts(const LoadedModel& model,
                                                                     std::span<const Text> texts, WorkerPool& pool) {
    return out_of_memory_is_an_error([&] {
        const auto tokenize = [&](Text text) -> std::optional<std::vector<std::uint32_t>> {
            auto ids = encode_ids(model.tokenizer, text, true);
            // The tokenizer's own error is dropped here; the grouping code learns only that this
            // text gave no ids.
            if (!ids) return std::nullopt;
            return std::move(ids.value());
        };
        return text_groups::embed_in_groups(model.encoder, texts, tokenize, pool);
    }, text_groups::out_of_memory);
}

}  // namespace

Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                               std::span<const std::string_view> texts,
                                                               WorkerPool& pool) {
    return embed_model_texts(model, texts, pool);
}

Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                               std::span<const utf8::ValidText> texts,
                                                               WorkerPool& pool) {
    // Text is deduced from the span's element type, so the type alone tells encode_ids that the
    // text is already checked.
    return embed_model_texts(model, texts, pool);
}
