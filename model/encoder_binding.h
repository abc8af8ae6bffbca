// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The binding of a weights file's tensor names to the encoder's tensors (the rows of
// embed/encoder_tensors.h): which names are taken, under which prefix, with which shapes, and
// the encoder built from them.

#include <string>

#include "common/result.h"
#include "embed/text_encoder.h"
#include "model/model_config.h"
#include "model/weights_file.h"

// The tensors and settings of an encoder, as taken from the store, before the engine prepares
// its own forms of them.
struct TakenWeights {
    EncoderWeights weights;
    EncoderSettings settings;
};

// Takes the embedding tables and the L layers' tensors under their names, first without a prefix,
// then, when that fails and "model_type" is set, with the prefix model_type + "."; reports the
// first attempt's failure when both fail. Every shape is checked against the configuration, so
// the encoder may rely on them. Fails when "num_attention_heads" is 0.
[[nodiscard]] Result<TakenWeights, WeightsError> take_encoder_weights(WeightStore& store, const ModelConfig& config);

// take_encoder_weights, then the encoder built from what was taken. The store is released
// before the encoder prepares its weights.
[[nodiscard]] Result<TextEncoder, WeightsError> build_text_encoder(WeightStore store, const ModelConfig& config);

// read_weights_file followed by build_text_encoder, with the same result for every file, but
// without holding the file's tensors: the header is read and every name resolved first, then each
// taken tensor is read once, straight into the encoder's arena (kept as stored) or through a
// staging area that is packed into it (projection weights) or converted from (other types).
// Tensors the encoder does not take are never read.
[[nodiscard]] Result<TextEncoder, WeightsError> load_text_encoder(const std::string& path, const ModelConfig& config);
