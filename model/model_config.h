// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// ModelConfig: the encoder configuration read from config.json, and the acceptance test that
// decides whether this service can serve the model at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/service_error.h"
#include "embed/text_encoder.h"

// Lives only while a model directory is loaded. Integer fields are unsigned 64-bit and come from
// JSON integers written without sign, fraction or exponent; number fields are any JSON number
// within the range of a double.
struct ModelConfig {
    std::uint64_t vocab_size = 0;               // V, rows of the word table
    std::uint64_t hidden_size = 0;              // H, must be 384
    std::uint64_t num_hidden_layers = 0;        // L
    std::uint64_t num_attention_heads = 0;      // h; 0 passes here and fails when the encoder is built
    std::uint64_t intermediate_size = 0;        // I
    Activation hidden_act = Activation::GELU_ERF;  // by its name in ACTIVATIONS (embed/activation.h)
    double hidden_dropout_prob = 0.0;           // handed to the encoder, never applied
    std::uint64_t max_position_embeddings = 0;  // M, must be at least 512
    std::uint64_t type_vocab_size = 0;          // T
    double initializer_range = 0.0;             // checked for its type only
    double layer_norm_eps = 0.0;
    std::uint64_t pad_token_id = 0;  // checked for its type only
    // "position_embedding_type" has the single accepted value "absolute"; nothing to keep.
    bool use_cache = false;
    std::optional<double> classifier_dropout;  // absent or null: nullopt
    std::optional<std::string> model_type;     // absent or null: nullopt; else the weights' name prefix
};

// Description of a failed read: the I/O error's text, or a JSON error with line and column, e.g.
// "missing field `pad_token_id` at line 14 column 1".
struct ConfigError {
    std::string message;
};

// Reads the whole file, parses it and releases the bytes. path is raw bytes.
[[nodiscard]] Result<ModelConfig, ConfigError> read_model_config(const std::string& path);

// Parses a config.json document: an object with the keys of ModelConfig (each at most once; other
// keys of any depth ignored) or an array of exactly sixteen values in field order, followed by
// nothing but whitespace.
[[nodiscard]] Result<ModelConfig, ConfigError> parse_model_config(std::string_view document);

// Fails with "Unsupported model configuration" unless hidden_size is EMBEDDING_DIM (384) and
// max_position_embeddings at least MAX_TOKENS (512). Nothing else is tested here.
[[nodiscard]] Status<ServiceError> accept_model_config(const ModelConfig& config);
