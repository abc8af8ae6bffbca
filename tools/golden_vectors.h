// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Golden vectors: a fixed set of generated models and texts, and the token ids and unit
// vectors the service computes for them, as text lines with every float written as its bit
// pattern. tests/fixtures/embed/golden_vectors.txt holds the committed lines; the golden test
// computes them again and compares, so any change of an output bit shows as a changed line.
//
// Line format, one model after another:
//   model <name> layers=<L> act=<hidden_act> dtype=<dtype> prefix=<yes|no> seed=<seed>
//   text <index> tokens=<n> <the text as a JSON string, cut at 60 bytes>
//   ids <id> <id> ...
//   vector <8 hex digits> x 384

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "tools/model_writer.h"

class WorkerPool;

struct GoldenModel {
    std::string name;
    ModelRecipe recipe;
};

// The models: the full-width shape (H 384, 12 heads, I 1536) with a few layers, every
// activation form, and F16 and BF16 weights (the latter with "bert." names).
std::vector<GoldenModel> golden_models();

// Texts from 2 tokens ([CLS] [SEP] of the empty text) to past the 512-token truncation.
std::vector<std::string> golden_texts();

// One model's lines: writes it into `directory`, loads it, embeds every golden text in one
// request and describes each text's ids and vector. Texts of more than max_tokens tokens are
// left out, request and lines (a slow machine, such as an emulator, checks the shorter texts
// only). Fails with a description of the first step that failed.
[[nodiscard]] Result<std::vector<std::string>, std::string> golden_model_lines(const GoldenModel& model,
                                                                               const std::string& directory,
                                                                               WorkerPool& pool,
                                                                               std::size_t max_tokens = SIZE_MAX);

// The header comment lines of the fixture file.
std::vector<std::string> golden_header_lines();

// "vector" followed by the bit pattern of every value, 8 lowercase hex digits each.
std::string golden_vector_line(const float* values, std::size_t count);
