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

// One layer's projections as packed panels (see gemm.h), inputs as the inner index.
struct PreparedLayer {
    AlignedFloats qkv;               // query, key and value weights stacked: [3A outputs, H inputs]
    std::vector<float> qkv_bias;     // [3A]: query, key, value biases in that order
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
    std::size_t intermediate = 0;        // I
    std::vector<PreparedLayer> layers;
};
