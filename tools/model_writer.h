// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Writes synthetic model directories (config.json, tokenizer.json, model.safetensors) for tests,
// benchmarks and the demo. Everything is deterministic: the same ModelRecipe gives the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

enum class WriterDtype { F32, F16, BF16, F64 };

// The bge-small-en-v1.5 shape by default.
struct ModelRecipe {
    std::uint64_t layers = 12;
    std::uint64_t hidden = 384;
    std::uint64_t heads = 12;
    std::uint64_t intermediate = 1536;
    std::uint64_t positions = 512;
    std::uint64_t type_vocab = 2;
    std::uint64_t vocab_size = 0;  // 0: one row per id of the tokenizer (largest id + 1)
    std::string hidden_act = "gelu";
    double layer_norm_eps = 1e-12;
    WriterDtype dtype = WriterDtype::F32;
    bool bert_prefix = false;    // every tensor name starts with "bert."
    bool extra_tensors = false;  // add unused "embeddings.position_ids" (I64) and a pooler
    std::uint64_t seed = 1;
    // Standard deviation of the generated weights (0.02 is BERT's initialisation scale; trained
    // layers spread wider, about 0.075, which sends more GELU lanes into erf's exponential branch).
    float weight_std = 0.02f;
    std::string tokenizer_json;  // empty: small_bert_tokenizer_json()
};

// One tensor of a weights file as written: dtype name, shape and little-endian element bytes.
struct WriterTensor {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::string bytes;
};

// A small BERT-style tokenizer.json: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, [MASK] 4, ASCII
// punctuation, letters and digits with their "##" forms, and a few hundred common English words
// and suffixes; BERT normaliser and pre-tokeniser, WordPiece, a [CLS] $A [SEP] template.
std::string small_bert_tokenizer_json();

// Largest id of the tokenizer's vocabulary and added tokens, plus one.
[[nodiscard]] Result<std::uint64_t, std::string> tokenizer_id_count(std::string_view tokenizer_json);

std::string model_config_json(const ModelRecipe& recipe, std::uint64_t vocab_size);

// The encoder's tensors (plus the extra ones when asked), seeded: projections and embeddings
// normal with standard deviation 0.02, LayerNorm weights 1 + N(0, 0.02), biases N(0, 0.02).
std::vector<WriterTensor> model_tensors(const ModelRecipe& recipe, std::uint64_t vocab_size);

// A weights file holding the tensors back to back in list order, after a header padded with
// spaces to a multiple of 8 bytes; `metadata` true adds "__metadata__": {"format": "pt"}.
std::string encode_safetensors(const std::vector<WriterTensor>& tensors, bool metadata = true);

// Element bytes of float values in one of the writer's dtypes (F16 and BF16 rounded to nearest
// even).
std::string encode_values(const std::vector<float>& values, WriterDtype dtype);
std::string_view dtype_name(WriterDtype dtype);

// Creates the directory (and its parents) and writes the three files.
[[nodiscard]] Status<std::string> write_model_directory(const std::string& directory, const ModelRecipe& recipe);
