// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The weights file read whole into a store of tensors, then taken by name: the plain reading of
// the format, kept for tests and fuzz targets as the reference the service's own loader
// (load_text_encoder, which reads each taken tensor straight into the encoder) must agree with.
// Not part of the service.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "embed/text_encoder.h"
#include "tools/encoder_testing.h"
#include "model/model_config.h"
#include "model/weights_file.h"

// One tensor of the file, in its own buffer. U16 values are held widened to unsigned 32-bit
// integers; every other type is held as stored (F4 and F6 types as raw packed bytes).
struct StoredTensor {
    ElementType type = ElementType::F32;
    std::vector<std::uint64_t> shape;
    std::uint64_t element_count = 0;
    std::shared_ptr<std::byte> data;  // aligned to MEMORY_ALIGNMENT, never null
    std::size_t byte_size = 0;        // bytes held (after widening)
};

// Every tensor of one weights file by name (compared byte for byte). Lives from the read to the
// end of build_text_encoder; tensors the encoder does not take are freed with it.
struct WeightStore {
    std::map<std::string, StoredTensor, std::less<>> tensors;
};

// Reads the header first, refuses a file whose header, offsets or length disagree before reading
// any tensor data, then reads every tensor into a buffer of its own. path is raw bytes.
[[nodiscard]] Result<WeightStore, WeightsError> read_weights_file(const std::string& path);

// The same checks and copies on a file image already in memory.
[[nodiscard]] Result<WeightStore, WeightsError> parse_weights_file(std::span<const std::byte> image);

// The tensor `name` as 32-bit floats, when its shape equals `extents` exactly. A stored F32
// tensor is shared with the store, not copied; other kept types are converted into a new
// buffer (exact, or rounded to nearest even for I32, U32, I64 and F64).
[[nodiscard]] Result<WeightTensor, WeightsError> get_weight(const WeightStore& store, std::string_view name,
                                                            std::span<const std::uint64_t> extents);

// The tensors and settings of an encoder, as taken from the store, before the engine prepares
// its own forms of them.
struct TakenWeights {
    EncoderWeights weights;
    EncoderSettings settings;
};

// Takes the embedding tables and the L layers' tensors under their names (take_encoder_tensors:
// first without a prefix, then with model_type + "."), every shape checked against the
// configuration. Fails when "num_attention_heads" is 0.
[[nodiscard]] Result<TakenWeights, WeightsError> take_encoder_weights(WeightStore& store, const ModelConfig& config);

// take_encoder_weights, then the encoder built from what was taken. The store is released
// before the encoder prepares its weights.
[[nodiscard]] Result<TextEncoder, WeightsError> build_text_encoder(WeightStore store, const ModelConfig& config);
