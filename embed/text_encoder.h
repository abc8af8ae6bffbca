// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// TextEncoder: the BERT encoder's weights and settings, immutable once built, and its forward
// pass. The model library's loader (load_text_encoder, model/encoder_binding.cpp) reads the
// encoder's tensors out of the weights file straight into an EncoderBuilder (encoder_builder.h),
// which packs them into the forms the forward pass reads. The embedding pipeline (embed_texts.h)
// then runs encoder_forward, or encoder_pooled for a group of texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "embed/activation.h"
#include "embed/pooling.h"

class WorkerPool;

// The model's letters: V words, H hidden width, M positions, T token types, I intermediate width,
// A attention width (heads times head size).
enum class Letter : std::uint8_t { V, H, M, T, I, A };

// The model's dimensions, L layers among them.
struct EncoderDims {
    std::uint64_t V = 0, H = 0, M = 0, T = 0, I = 0, L = 0;
    std::uint64_t heads = 0;  // at least 1
    std::uint64_t d = 0;      // head size, H / heads rounded down
    std::uint64_t A = 0;      // heads * d, at most H

    std::uint64_t extent(Letter letter) const {
        switch (letter) {
            case Letter::V: return V;
            case Letter::H: return H;
            case Letter::M: return M;
            case Letter::T: return T;
            case Letter::I: return I;
            case Letter::A: return A;
        }
        return 0;
    }
};

// What the forward pass does besides its extents (those are the encoder's EncoderDims).
struct EncoderSettings {
    Activation activation = Activation::GELU_ERF;
    Pooling pooling = Pooling::CLS;  // how a sequence's vector is made from the last layer (pooling.h)
    double layer_norm_eps = 0.0;  // rounded to float32 once per layer normalisation
    double dropout_rate = 0.0;    // kept, never applied
};

struct EncoderError {
    std::string message;
};

struct PreparedEncoder;  // everything the forward pass reads (prepared_encoder.h), built once

class TextEncoder {
public:
    TextEncoder(EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared);
    TextEncoder(TextEncoder&&) noexcept;
    TextEncoder& operator=(TextEncoder&&) noexcept;
    ~TextEncoder();

    // The model's dimensions, as the builder was given them.
    const EncoderDims& dims() const;
    const EncoderSettings& settings() const { return settings_; }
    const PreparedEncoder& prepared() const { return *prepared_; }

private:
    EncoderSettings settings_;
    std::unique_ptr<PreparedEncoder> prepared_;
};
