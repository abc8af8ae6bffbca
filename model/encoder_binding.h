// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The binding of a weights file's tensor names to the encoder's tensors (the rows of
// embed/encoder_tensors.h): which names are taken, under which prefix, with which shapes, and
// the encoder built from them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.h"
#include "embed/encoder_tensors.h"
#include "embed/text_encoder.h"
#include "model/model_config.h"
#include "model/weights_file.h"

// The encoder a configuration describes: its dimensions and the settings its forward pass reads.
struct EncoderDescription {
    EncoderDims dims;
    EncoderSettings settings;
};

// The configuration mapped onto the encoder, each member once: the dimensions (d = H / heads
// rounded down, A = heads * d) and the settings. Fails when "num_attention_heads" is 0: no head
// size exists.
[[nodiscard]] Result<EncoderDescription, WeightsError> describe_encoder(const ModelConfig& config);

// Takes one tensor under its full name, with the extents the configuration gives it; `layer` is
// ignored for the embedding part.
using TakeTensor = std::function<Status<WeightsError>(const std::string& name, std::span<const std::uint64_t> extents,
                                                      const EncoderTensor& tensor, std::size_t layer)>;

// Calls take for the embedding tables and the L layers' tensors in table order, first without a
// prefix, then, when that fails and "model_type" is set, after reset(), with the prefix
// model_type + "."; each part stops at its first failure and both parts are tried. Reports the
// first attempt's failure when both fail (the embedding part's before the layers').
[[nodiscard]] Status<WeightsError> take_encoder_tensors(const ModelConfig& config, const EncoderDims& dims,
                                                        const TakeTensor& take, const std::function<void()>& reset);

// The encoder of a weights file: the header is read and every name resolved first
// (take_encoder_tensors, every shape checked against the configuration, so that the encoder may
// rely on them), then each taken tensor is read once, straight into the encoder's arena (kept as
// stored) or through a staging area that is packed into it (projection weights) or converted
// from (other types). Tensors the encoder does not take are never read.
[[nodiscard]] Result<TextEncoder, WeightsError> load_text_encoder(const std::string& path, const ModelConfig& config);
