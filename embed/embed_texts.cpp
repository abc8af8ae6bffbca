#include "embed/embed_texts.h"

// Placeholder until the embedding engine lands.
Result<std::vector<EmbeddingVector>, ServiceError> embed_texts(const LoadedModel&, const std::vector<std::string>&,
                                                               WorkerPool&) {
    return fail(ServiceError::fixed("Embedding engine not built"));
}
