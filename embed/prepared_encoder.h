// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// PreparedEncoder: everything the forward pass reads, in one arena, built once by EncoderBuilder
// (which the tests' make_text_encoder also goes through): the embedding part (EncoderEmbeddings)
// and one EncoderLayer per layer, whose projections are packed panels. Internal to the embed library:
// the loader reaches it only through EncoderBuilder and the tensor table (encoder_tensors.h).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/checked.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "embed/text_encoder.h"

// The layout of one position's query | key | value row, [3A]: the query's A features, then the
// key's, then the value's; within each, head j's d features start at j * d. The builder stacks
// the three weights (and biases) in this order, so that one product yields the whole row, and
// the attention reads each head's slices through offset().
struct QkvLayout {
    enum Part : std::size_t { QUERY = 0, KEY = 1, VALUE = 2 };
    static constexpr std::size_t PARTS = 3;

    std::size_t heads = 0;      // h
    std::size_t head_size = 0;  // d

    std::size_t width() const { return heads * head_size; }   // A
    std::size_t stride() const { return PARTS * width(); }    // floats per position, 3A
    // Where head `head`'s d features of `part` start in a position's row.
    std::size_t offset(Part part, std::size_t head) const { return part * width() + head * head_size; }
};

// A table [rows, columns] of the arena, read one row at a time.
struct EmbeddingTable {
    std::span<const float> values;  // rows * columns
    std::size_t rows = 0;
    std::size_t columns = 0;

    // Row r: the one way the forward pass reads a table's rows, checked against the row count in
    // debug and sanitizer builds (a table of no rows points into the arena, where a read past it
    // lands in another tensor and no sanitizer sees it).
    const float* row(std::size_t r) const {
        EMBED_CHECK(r < rows);
        return values.data() + r * columns;
    }
};

// The embedding part: the three tables and the normalisation after their sum.
struct EncoderEmbeddings {
    EmbeddingTable word;                // [V, H]
    EmbeddingTable position;            // [M, H]
    EmbeddingTable token_type;          // [T, H]
    std::span<const float> norm_weight;  // [H]
    std::span<const float> norm_bias;    // [H]
};

// Everything one layer's forward pass reads. The projections are packed panels (gemm.h) of
// W [outputs, inputs], inputs as the inner index; every span starts on a 64-byte boundary.
struct EncoderLayer {
    std::span<const float> qkv;                    // query, key and value weights stacked: [3A outputs, H inputs] (QkvLayout)
    std::span<const float> qkv_bias;               // [3A] (QkvLayout)
    std::span<const float> attention_output;       // [H outputs, H inputs]
    std::span<const float> attention_output_bias;  // [H]
    std::span<const float> attention_norm_weight;  // [H]
    std::span<const float> attention_norm_bias;    // [H]
    std::span<const float> intermediate;           // [I outputs, H inputs]
    std::span<const float> intermediate_bias;      // [I]
    std::span<const float> output;                 // [H outputs, I inputs]
    std::span<const float> output_bias;            // [H]
    std::span<const float> output_norm_weight;     // [H]
    std::span<const float> output_norm_bias;       // [H]
};

// The products of one kernel set's forward pass, each resolved when the encoder is prepared and
// tuning itself per class of row counts while it serves (gemm_product.h). The inner lengths:
// H for the query | key | value stack and the intermediate projection, A for the attention
// output, I for the output projection, d for the scores; the context's is the sequence length.
struct EncoderProducts {
    const KernelSet* kernels;
    GemmProducts qkv;
    GemmProducts attention_output;
    GemmProducts intermediate;
    GemmProducts output;
    GemmProducts scores;
    GemmProducts context;
};

struct PreparedEncoder {
    const KernelSet* kernels = nullptr;  // chosen once, at build time
    EncoderDims dims;                    // as built: the one record of every extent the forward pass reads
    EncoderEmbeddings embeddings;
    std::vector<EncoderLayer> layers;
    std::shared_ptr<const float> arena;  // holds every span above
    std::vector<EncoderProducts> products;  // one per kernel set this CPU runs, `kernels` first

    // The layout of the query | key | value rows: heads and head size of `dims`.
    QkvLayout qkv() const {
        return QkvLayout{static_cast<std::size_t>(dims.heads), static_cast<std::size_t>(dims.d)};
    }

    // The products of a kernel set, or null when the set does not run here.
    const EncoderProducts* products_for(const KernelSet& set) const {
        for (const EncoderProducts& p : products)
            if (p.kernels == &set) return &p;
        return nullptr;
    }
};
