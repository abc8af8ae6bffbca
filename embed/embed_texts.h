// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The embed operation: texts in, one unit-length vector of EMBEDDING_DIM floats per text out.

#include <array>
#include <cstddef>
#include <cstdint>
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
// grouped up to MAX_TOKENS rows into one encoder pass, each text's vector bit for bit the one it
// gets alone. The pool spreads the encoder's matrix products and layer normalisations; results
// do not depend on its size. Fails with the first failure; no partial list is returned.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                                             std::span<const std::string_view> texts,
                                                                             WorkerPool& pool);
// The same for texts known to be valid UTF-8, which the tokenizer then does not check again.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                                             std::span<const utf8::ValidText> texts,
                                                                             WorkerPool& pool);

// Unit length: s = sum of v[i] * v[i] in index order, each product and sum rounded to float;
// norm = sqrtf(s); v[i] / norm for each element (a true division, not a multiplication by the
// reciprocal). Fails with "Invalid model output" when v does not hold EMBEDDING_DIM values, s is
// zero, or norm is infinite or NaN.
[[nodiscard]] Result<EmbeddingVector, ServiceError> normalize_embedding(std::span<const float> v);
