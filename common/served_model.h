// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The numbers of the one model this service serves and of the requests it answers, and of the
// memory layout its encoder is built in, named once for every layer: the configuration check, the
// tokenizer settings, the encoder's grouping and arena, the kernels' packed panels, the page
// allocator, the request reader and the response writer all read them here.

#include <cstddef>

// The model's hidden width H, which config.json must state, and so the length of every vector
// the service returns ("dim" in the answer to "info").
inline constexpr std::size_t EMBEDDING_DIM = 384;
// Token ids of one text after truncation, the special tokens included; config.json must give at
// least this many position embeddings. The encoder groups texts up to this many rows, so that
// the buffers of a group never exceed those of one text at the limit.
inline constexpr std::size_t MAX_TOKENS = 512;
// The name the service gives in the answer to "info", whatever the model directory holds.
inline constexpr const char* MODEL_NAME = "bge-small-en-v1.5";

// Limits of one "embed" request, checked before any text is touched: at most MAX_TEXTS texts,
// each at most MAX_TEXT_BYTES bytes of UTF-8 (5 MiB).
inline constexpr std::size_t MAX_TEXTS = 16;
inline constexpr std::size_t MAX_TEXT_BYTES = 5'242'880;

// Alignment in bytes of every block of memory the model, its tensors and the working buffers
// live in, and of every place in the encoder's arena: a cache line, and the widest vector
// register (AVX-512), so that no vector load of a row's start splits a line.
inline constexpr std::size_t MEMORY_ALIGNMENT = 64;
// Columns of one packed panel of a product's right-hand matrix (embed/kernels/gemm.h): 32 floats
// are two AVX-512 vectors, four AVX2 vectors or eight NEON vectors.
inline constexpr std::size_t PANEL_WIDTH = 32;
