// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Filling an encoder in place: the one packer, used by the loader (model/encoder_binding.cpp)
// and by make_text_encoder (tools/encoder_testing.h). A caller writes every tensor's values, as
// 32-bit floats, either straight into the place the encoder keeps them (embedding tables, biases,
// normalisation weights) or into a staging area from which each projection (query, key and value
// stacked as one) is packed into its place; every place is in one arena (prepared_encoder.h), so
// that while the model loads it is held once, plus one projection.

#include <cstddef>
#include <memory>

#include "common/result.h"
#include "embed/encoder_tensors.h"
#include "embed/text_encoder.h"

class EncoderBuilder {
public:
    // Floats of the arena that holds the whole encoder, and of the staging area (the largest
    // projection group: query, key and value together, or one of the others). SIZE_MAX when the
    // count does not fit.
    static std::size_t arena_floats(const EncoderDims& dims);
    static std::size_t staging_floats(const EncoderDims& dims);

    // The builder of an encoder of `dims` and `settings`. arena: arena_floats(dims) floats on a
    // MEMORY_ALIGNMENT boundary, kept alive by the encoder; staging: staging_floats(dims) floats,
    // used until the last projection is packed. Fails ("out of memory") only when the memory for
    // the encoder's bookkeeping (its layers' places) cannot be had; nothing is kept then.
    [[nodiscard]] static Result<EncoderBuilder, EncoderError> start(const EncoderDims& dims,
                                                                    const EncoderSettings& settings,
                                                                    std::shared_ptr<float> arena, float* staging);
    EncoderBuilder(EncoderBuilder&&) noexcept;
    EncoderBuilder& operator=(EncoderBuilder&&) noexcept;
    ~EncoderBuilder();

    // Where tensor t's values go (layer `layer` for a layer tensor; ignored for the embedding
    // part), in row-major order of its shape. filled() follows once the values are written; the
    // parts of a stack (query, key, value weights) are filled one after another, before any
    // other projection weight. Neither allocates.
    float* destination(const EncoderTensor& t, std::size_t layer);
    void filled(const EncoderTensor& t, std::size_t layer);

    // The encoder, once every tensor has been filled; the builder is spent either way. Fails
    // ("out of memory") only when the memory for the products' state cannot be had.
    [[nodiscard]] Result<TextEncoder, EncoderError> finish();

private:
    struct State;
    explicit EncoderBuilder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
