#pragma once
// The embed operation: texts in, one unit-length vector of EMBEDDING_DIM floats per text out.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/service_error.h"
#include "embed/loaded_model.h"

class WorkerPool;

inline constexpr std::size_t MAX_TEXTS = 16;
inline constexpr std::size_t MAX_TEXT_BYTES = 5'242'880;
inline constexpr std::size_t EMBEDDING_DIM = 384;

using EmbeddingVector = std::array<float, EMBEDDING_DIM>;

// Checks the limits before touching any text, then embeds the texts one after another. The
// pool spreads the encoder's matrix products and layer normalisations; results do not depend on
// its size. Fails with the first failure; no partial list is returned.
[[nodiscard]] Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel& model,
                                                                             const std::vector<std::string>& texts,
                                                                             WorkerPool& pool);
