// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// PreparedEncoder: the forms of the weights the forward pass reads, built once by
// make_text_encoder. Internal to the embed library.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "embed/kernels/gemm.h"
#include "embed/text_encoder.h"

// A float buffer on a 64-byte boundary (one cache line, one AVX-512 vector): its own, or a view
// into a larger buffer (the model's arena) that it keeps alive.
class AlignedFloats {
public:
    AlignedFloats() = default;
    explicit AlignedFloats(std::size_t count);
    AlignedFloats(std::shared_ptr<float> view, std::size_t count) : data_(std::move(view)), size_(count) {}
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::shared_ptr<float> data_;
    std::size_t size_ = 0;
};

// The layout of one position's query | key | value row, [3A]: the query's A features, then the
// key's, then the value's; within each, head j's d features start at j * d. The packer stacks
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

// One layer's projections as packed panels (see gemm.h), inputs as the inner index.
struct PreparedLayer {
    AlignedFloats qkv;               // query, key and value weights stacked: [3A outputs, H inputs] (QkvLayout)
    std::vector<float> qkv_bias;     // [3A] (QkvLayout)
    AlignedFloats attention_output;  // [H outputs, H inputs]
    AlignedFloats intermediate;      // [I outputs, H inputs]
    AlignedFloats output;            // [H outputs, I inputs]
};

struct PreparedEncoder {
    const KernelSet* kernels = nullptr;  // chosen once, at build time
    std::size_t hidden = 0;              // H
    std::size_t heads = 0;               // h
    std::size_t head_size = 0;           // d
    std::size_t attention_width = 0;     // A = h * d
    QkvLayout qkv;                       // the layout of the query | key | value rows
    std::size_t intermediate = 0;        // I
    std::vector<PreparedLayer> layers;
};
