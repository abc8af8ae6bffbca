// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Turns a model directory (config.json, tokenizer.json, model.safetensors) into a LoadedModel.

#include <string>

#include "common/result.h"
#include "common/service_error.h"
#include "embed/loaded_model.h"

// directory: raw bytes exactly as given on the command line. All or nothing: on failure nothing
// is kept, and the next call reads the directory afresh.
[[nodiscard]] Result<LoadedModel, ServiceError> load_model(const std::string& directory);
