#include "model/load_model.h"

// Placeholder until model loading lands: every load fails.
Result<LoadedModel, ServiceError> load_model(const std::string&) {
    return fail(ServiceError::fixed("Model loading not built"));
}
