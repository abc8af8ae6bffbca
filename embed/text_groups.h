// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Texts through the encoder in groups: the loop behind embed_texts (embed_texts.h), with its
// failure messages. Internal to the embed library; the testing library (tools/encoder_testing.h)
// runs the same loop with a tokenizer given as a function.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/served_model.h"
#include "common/service_error.h"
#include "embed/embed_texts.h"
#include "embed/encoder.h"

class WorkerPool;

namespace text_groups {

inline constexpr const char* LIMITS_EXCEEDED = "Embedding request exceeds limits";
inline constexpr const char* TOKENIZATION_FAILED = "Tokenization failed";
inline constexpr const char* EMPTY_SEQUENCE = "Empty token sequence";
inline constexpr const char* INVALID_OUTPUT = "Invalid model output";
inline constexpr const char* ENCODER_FAILED = "Encoder computation failed";

// Texts are run through the encoder together until their ids reach this many rows: the working
// buffers of a group never exceed those of one text at the truncation limit, and 16 short
// texts share one pass over the weights (85 MB for bge-small, beyond the L3 cache, so a text of
// a few tokens alone spends most of its time reading them).
inline constexpr std::size_t GROUP_ROWS = MAX_TOKENS;

// Running out of memory anywhere in an embed call is a failed embed, returned like any other
// failure (the encoder allocates on the calling thread only, so nothing can fail on a pool
// worker, where an exception would end the process).
inline ServiceError out_of_memory() { return ServiceError{ENCODER_FAILED, "out of memory"}; }

// The limits first, then the texts in order, each tokenized (tokenize(text) gives its ids or
// nullopt: "Tokenization failed") and checked ("Empty token sequence", the encoder's id checks)
// before the next is tokenized. Consecutive texts of up to GROUP_ROWS ids in all are run through
// the encoder together (encoder_pooled), which gives every text exactly the vector it
// gets alone; the first failing text in order decides the result. Throws bad_alloc (callers
// turn it into out_of_memory()).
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

}  // namespace text_groups
