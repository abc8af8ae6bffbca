// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/embed_texts.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "common/worker_pool.h"
#include "embed/encoder.h"
#include "embed/pooling.h"
#include "tokenizer/tokenizer.h"

namespace {

const char* const LIMITS_EXCEEDED = "Embedding request exceeds limits";
const char* const TOKENIZATION_FAILED = "Tokenization failed";
const char* const EMPTY_SEQUENCE = "Empty token sequence";
const char* const INVALID_OUTPUT = "Invalid model output";
const char* const ENCODER_FAILED = "Encoder computation failed";

// Texts are run through the encoder together until their ids reach this many rows: the working
// buffers of a group never exceed those of one text at the truncation limit, and 16 short
// texts share one pass over the weights (85 MB for bge-small, beyond the L3 cache, so a text of
// a few tokens alone spends most of its time reading them).
constexpr std::size_t GROUP_ROWS = MAX_TOKENS;

// Running out of memory anywhere in an embed call is a failed embed, returned like any other
// failure (the encoder allocates on the calling thread only, so nothing can fail on a pool
// worker, where an exception would end the process).
ServiceError out_of_memory() { return ServiceError{ENCODER_FAILED, "out of memory"}; }

Result<EmbeddingVector, ServiceError> embed_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                                                WorkerPool& pool);
template <typename Text, typename Tokenize>
Result<std::vector<EmbeddingVector>, ServiceError> embed_in_groups(const TextEncoder& encoder,
                                                                   std::span<const Text> texts,
                                                                   const Tokenize& tokenize, WorkerPool& pool);

}  // namespace

Result<EmbeddingVector, ServiceError> normalize_embedding(std::span<const float> v) {
    if (v.size() != EMBEDDING_DIM) return fail(ServiceError::fixed(INVALID_OUTPUT));
    float s = 0.0f;
    for (float x : v) s = s + x * x;
    const float norm = std::sqrt(s);
    if (s == 0.0f || std::isinf(norm) || std::isnan(norm)) return fail(ServiceError::fixed(INVALID_OUTPUT));
    EmbeddingVector out;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) out[i] = v[i] / norm;
    return out;
}

Result<EmbeddingVector, ServiceError> embed_token_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                                                      WorkerPool& pool) {
    return out_of_memory_is_an_error([&] { return embed_ids(encoder, ids, pool); }, out_of_memory);
}

Result<std::vector<EmbeddingVector>, ServiceError> embed_texts_with(const TextEncoder& encoder,
                                                                    std::span<const std::string_view> texts,
                                                                    const TokenizeText& tokenize, WorkerPool& pool) {
    return out_of_memory_is_an_error([&] { return embed_in_groups(encoder, texts, tokenize, pool); }, out_of_memory);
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
            if (!ids) return std::nullopt;
            return std::move(ids.value());
        };
        return embed_in_groups(model.encoder, texts, tokenize, pool);
    }, out_of_memory);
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
    return embed_model_texts(model, texts, pool);
}

namespace {

Result<EmbeddingVector, ServiceError> embed_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                                                WorkerPool& pool) {
    if (ids.empty()) return fail(ServiceError::fixed(EMPTY_SEQUENCE));
    const std::vector<std::uint32_t> type_ids(ids.size(), 0u);
    const IdTensor token_tensor{ids, {1, ids.size()}};
    const IdTensor type_tensor{type_ids, {1, ids.size()}};
    auto hidden = encoder_forward(encoder, token_tensor, type_tensor, std::nullopt, pool);
    if (!hidden) return fail(ServiceError::wrapping(ENCODER_FAILED, hidden.error().message));
    // The encoder's pooling of the one sequence's positions, as encoder_pooled applies it.
    const PoolingRow& pooling = pooling_row(encoder.settings().pooling);
    std::vector<float> pooled(hidden->hidden);
    pooling.reduce(hidden->values.data(), pooling.rows(ids.size()), hidden->hidden, pooled.data());
    return normalize_embedding(pooled);
}

template <typename Text, typename Tokenize>
Result<std::vector<EmbeddingVector>, ServiceError> embed_in_groups(const TextEncoder& encoder,
                                                                   std::span<const Text> texts,
                                                                   const Tokenize& tokenize, WorkerPool& pool) {
    // Both limits are checked before any text is tokenized.
    if (texts.size() > MAX_TEXTS) return fail(ServiceError::fixed(LIMITS_EXCEEDED));
    for (const Text& text : texts)
        if (text.size() > MAX_TEXT_BYTES) return fail(ServiceError::fixed(LIMITS_EXCEEDED));

    // Texts are tokenized and checked in order, one after another, and gathered into groups
    // that the encoder runs together (each text still a sequence of its own, bit for bit as
    // alone). A group is computed before a failure is reported, so that the first failing text
    // in order decides the result, exactly as when every text runs on its own.
    std::vector<EmbeddingVector> vectors;
    vectors.reserve(texts.size());
    std::vector<std::vector<std::uint32_t>> group;
    std::size_t group_rows = 0;
    auto finish_group = [&]() -> Status<ServiceError> {
        if (group.empty()) return Ok{};
        auto pooled = encoder_pooled(encoder, group, pool);
        if (!pooled) return fail(ServiceError::wrapping(ENCODER_FAILED, pooled.error().message));
        const std::size_t hidden = pooled->size() / group.size();
        for (std::size_t s = 0; s < group.size(); ++s) {
            auto vector = normalize_embedding(std::span<const float>(pooled->data() + s * hidden, hidden));
            if (!vector) return fail(std::move(vector).error());
            vectors.push_back(*vector);
        }
        group.clear();
        group_rows = 0;
        return Ok{};
    };
    auto fail_after_group = [&](ServiceError failure) -> Result<std::vector<EmbeddingVector>, ServiceError> {
        if (auto earlier = finish_group(); !earlier) return fail(std::move(earlier).error());
        return fail(std::move(failure));
    };
    for (const Text& text : texts) {
        auto ids = tokenize(text);
        if (!ids) return fail_after_group(ServiceError::fixed(TOKENIZATION_FAILED));
        if (ids->empty()) return fail_after_group(ServiceError::fixed(EMPTY_SEQUENCE));
        if (auto checked = check_sequence(encoder, *ids); !checked)
            return fail_after_group(ServiceError::wrapping(ENCODER_FAILED, checked.error().message));
        if (group_rows + ids->size() > GROUP_ROWS) {
            if (auto done = finish_group(); !done) return fail(std::move(done).error());
        }
        group_rows += ids->size();
        group.push_back(std::move(*ids));
    }
    if (auto done = finish_group(); !done) return fail(std::move(done).error());
    return vectors;
}

}  // namespace
