// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The embed operation: texts in, one unit-length vector of EMBEDDING_DIM floats per text out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/served_model.h"
#include "common/service_error.h"
#include "common/utf8.h"
#include "embed/loaded_model.h"

class WorkerPool;

using EmbeddingVector = std::array<float, EMBEDDING_DIM>;

// Checks the limits before touching any text, then embeds the texts in order, consecutive texts
// grouped up to MAX_TOKENS rows into one encoder pass (embed_texts_with). The pool spreads the
// encoder's matrix products and layer normalisations; results do not depend on its size. Fails
// with the first failure; no partial list is returned.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                                             std::span<const std::string_view> texts,
                                                                             WorkerPool& pool);
// The same for texts known to be valid UTF-8, which the tokenizer then does not check again.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                                             std::span<const utf8::ValidText> texts,
                                                                             WorkerPool& pool);

// The numeric part of one text: token ids [1, n] with zero type ids and no mask through the
// encoder, its positions pooled as the encoder's settings say (pooling.h; for CLS, position 0)
// and scaled to unit length (normalize_embedding).
// Fails with "Empty token sequence" for no ids, the encoder's error wrapped, or "Invalid model
// output".
[[nodiscard]] Result<EmbeddingVector, ServiceError> embed_token_ids(const TextEncoder& encoder,
                                                                    std::span<const std::uint32_t> ids,
                                                                    WorkerPool& pool);

// Unit length: s = sum of v[i] * v[i] in index order, each product and sum rounded to float;
// norm = sqrtf(s); v[i] / norm for each element (a true division, not a multiplication by the
// reciprocal). Fails with "Invalid model output" when v does not hold EMBEDDING_DIM values, s is
// zero, or norm is infinite or NaN.
[[nodiscard]] Result<EmbeddingVector, ServiceError> normalize_embedding(std::span<const float> v);

// A text's token ids, or nullopt when the tokenizer fails on it.
using TokenizeText = std::function<std::optional<std::vector<std::uint32_t>>(std::string_view text)>;

// embed_texts with the tokenizer given as a function: the limits first, then the texts in
// order, each tokenized ("Tokenization failed" on nullopt) and checked ("Empty token sequence",
// the encoder's id checks) before the next is tokenized. Consecutive texts of up to MAX_TOKENS ids in
// all are run through the encoder together (encoder_pooled), which gives every text
// exactly the vector embed_token_ids gives it alone; the first failing text in order decides the
// result. embed_texts calls this with encode_ids (the ids of encode_text, special tokens added).
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts_with(const TextEncoder& encoder,
                                                                                  std::span<const std::string_view> texts,
                                                                                  const TokenizeText& tokenize,
                                                                                  WorkerPool& pool);
