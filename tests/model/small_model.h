// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The small encoder the weights tests build: H 8, 2 heads of 4, I 16, 4 positions, 2 token
// types, 10 words, 2 layers; and the configuration that asks for exactly its tensors.

#include "model/model_config.h"
#include "tools/model_writer.h"

ModelRecipe small_recipe();
ModelConfig config_for(const ModelRecipe& recipe);
