// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The one packer (EncoderBuilder) and the encoder it finishes.
#include "embed/encoder_builder.h"

#include <algorithm>
#include <cstdint>

#include "common/served_model.h"
#include "embed/text_encoder.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "embed/kernels/kernel_set.h"
#include "embed/prepared_encoder.h"

TextEncoder::TextEncoder(EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared)
    : settings_(settings), prepared_(std::move(prepared)) {}
TextEncoder::TextEncoder(TextEncoder&&) noexcept = default;
TextEncoder& TextEncoder::operator=(TextEncoder&&) noexcept = default;
TextEncoder::~TextEncoder() = default;
const EncoderDims& TextEncoder::dims() const { return prepared_->dims; }

// ---- The one packer: filling an encoder in place -------------------------------------------

namespace {

// Every place starts on a MEMORY_ALIGNMENT boundary of the arena.
constexpr std::size_t ALIGN_FLOATS = MEMORY_ALIGNMENT / sizeof(float);

// a * b + c, or SIZE_MAX when it does not fit.
std::size_t checked(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
    if (a != 0 && b > (SIZE_MAX - c) / a) return SIZE_MAX;
    return static_cast<std::size_t>(a * b + c);
}

std::size_t aligned(std::size_t floats) {
    return floats > SIZE_MAX - ALIGN_FLOATS ? SIZE_MAX : (floats + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS;
}

// Floats of one tensor as stored.
std::size_t element_count(const EncoderTensor& t, const EncoderDims& k) {
    const auto e = t.extents(k);
    return t.rank == 1 ? static_cast<std::size_t>(e[0]) : checked(e[0], e[1]);
}

// The matrix a packed place holds: its tensors stacked row-wise, [parts * outputs, inputs].
struct Stacked {
    std::uint64_t outputs, inputs;
};

Stacked stacked(const EncoderTensor& t, const EncoderDims& k) {
    const auto e = t.extents(k);
    return {checked(t.parts, e[0]), e[1]};
}

// Floats of the place a layer tensor fills: the packed panels of its stack, or its stack as
// stored. SIZE_MAX when the count does not fit.
std::size_t place_floats(const EncoderTensor& t, const EncoderDims& k) {
    if (!t.packed) return checked(t.parts, element_count(t, k));
    const Stacked s = stacked(t, k);
    if (s.outputs > SIZE_MAX - 31 || checked(s.outputs + 31, s.inputs) == SIZE_MAX) return SIZE_MAX;
    return packed_panel_floats(static_cast<std::size_t>(s.inputs), static_cast<std::size_t>(s.outputs));
}

// Floats of one layer in the arena: one place per stack (its first part), each aligned.
std::size_t layer_floats(const EncoderDims& k) {
    std::size_t total = 0;
    for (const EncoderTensor& t : LAYER_TENSORS) {
        if (t.part != 0) continue;
        const std::size_t n = aligned(place_floats(t, k));
        total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
    }
    return total;
}

}  // namespace

struct EncoderBuilder::State {
    EncoderDims dims;
    EncoderSettings settings;
    std::shared_ptr<float> arena;
    std::size_t used = 0;  // floats of the arena handed out
    float* staging = nullptr;
    std::unique_ptr<PreparedEncoder> prepared;
    std::uint8_t parts_staged = 0;  // parts of the stack in the staging area

    void place(const EncoderDims& k, const EncoderSettings& given, std::shared_ptr<float> given_arena,
               float* given_staging);

    // The next `count` floats of the arena.
    std::span<const float> take(std::size_t count) {
        const float* at = arena.get() + used;
        used += aligned(count);
        return {at, count};
    }
};

std::size_t EncoderBuilder::arena_floats(const EncoderDims& k) {
    std::size_t total = 0;
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        const std::size_t n = aligned(element_count(t, k));
        total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
    }
    return checked(layer_floats(k), k.L, total);
}

std::size_t EncoderBuilder::staging_floats(const EncoderDims& k) {
    std::size_t most = 0;
    for (const EncoderTensor& t : LAYER_TENSORS) {
        if (!t.packed) continue;
        const Stacked s = stacked(t, k);
        most = std::max(most, checked(s.outputs, s.inputs));
    }
    return most;
}

namespace {

EncoderError out_of_memory() { return EncoderError{"out of memory"}; }

}  // namespace

EncoderBuilder::EncoderBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<EncoderBuilder, EncoderError> EncoderBuilder::start(const EncoderDims& dims, const EncoderSettings& settings,
                                                           std::shared_ptr<float> arena, float* staging) {
    return out_of_memory_is_an_error(
        [&]() -> Result<EncoderBuilder, EncoderError> {
            auto state = std::make_unique<State>();
            state->place(dims, settings, std::move(arena), staging);
            return EncoderBuilder(std::move(state));
        },
        out_of_memory);
}

// Every place of the encoder in the arena, in the order of the tables: the embedding part, then
// each layer's places, a stack's at its first part.
void EncoderBuilder::State::place(const EncoderDims& k, const EncoderSettings& given, std::shared_ptr<float> given_arena,
                                  float* given_staging) {
    dims = k;
    settings = given;
    arena = std::move(given_arena);
    staging = given_staging;
    prepared = std::make_unique<PreparedEncoder>();
    PreparedEncoder& pe = *prepared;
    pe.kernels = &select_kernels();
    pe.dims = k;
    pe.layers.resize(static_cast<std::size_t>(k.L));
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        const std::span<const float> values = take(element_count(t, k));
        if (t.table != nullptr) {
            const auto e = t.extents(k);
            pe.embeddings.*(t.table) =
                EmbeddingTable{values, static_cast<std::size_t>(e[0]), static_cast<std::size_t>(e[1])};
        } else {
            pe.embeddings.*(t.vector) = values;
        }
    }
    for (EncoderLayer& layer : pe.layers) {
        for (const EncoderTensor& t : LAYER_TENSORS)
            if (t.part == 0) layer.*(t.place) = take(place_floats(t, k));
    }
}

EncoderBuilder::EncoderBuilder(EncoderBuilder&&) noexcept = default;
EncoderBuilder& EncoderBuilder::operator=(EncoderBuilder&&) noexcept = default;
EncoderBuilder::~EncoderBuilder() = default;

float* EncoderBuilder::destination(const EncoderTensor& t, std::size_t layer) {
    State& s = *state_;
    const float* at = nullptr;
    if (t.table != nullptr) {
        at = (s.prepared->embeddings.*(t.table)).values.data();
    } else if (t.vector != nullptr) {
        at = (s.prepared->embeddings.*(t.vector)).data();
    } else {
        // A stack's parts one after another (query, key and value rows in QkvLayout's order).
        const std::size_t part_offset = t.part * element_count(t, s.dims);
        if (t.packed) return s.staging + part_offset;
        at = (s.prepared->layers[layer].*(t.place)).data() + part_offset;
    }
    return const_cast<float*>(at);  // the arena is the builder's until finish()
}

void EncoderBuilder::filled(const EncoderTensor& t, std::size_t layer) {
    State& s = *state_;
    if (!t.packed) return;
    if (++s.parts_staged < t.parts) return;
    s.parts_staged = 0;
    // W [outputs, inputs] packed for x × Wᵀ; a stack packs as one matrix, so that one product
    // yields all its parts, each element still its own chain over the inputs.
    const Stacked st = stacked(t, s.dims);
    const auto outputs = static_cast<std::size_t>(st.outputs);
    const auto inputs = static_cast<std::size_t>(st.inputs);
    pack_panels(s.staging, 1, inputs, inputs, outputs, const_cast<float*>((s.prepared->layers[layer].*(t.place)).data()));
}

namespace {

// The products of a forward pass on one kernel set, each seeded from the set's table row for
// this CPU (gemm_config.h) and resolved now, so that no product call looks anything up.
EncoderProducts prepare_products(const KernelSet& kernels, const PreparedEncoder& pe) {
    const GemmConfigs& row = gemm_config_row(kernels).configs;
    const GemmTuning tuning = gemm_tuning();
    auto product = [&](GemmUse use, std::size_t k) { return GemmProducts(kernels, use, row[use], k, tuning); };
    return EncoderProducts{&kernels,
                           product(GemmUse::PROJECTION, pe.dims.H),
                           product(GemmUse::PROJECTION, pe.dims.A),
                           product(GemmUse::PROJECTION, pe.dims.H),
                           product(GemmUse::PROJECTION, pe.dims.I),
                           product(GemmUse::SCORES, pe.dims.d),
                           product(GemmUse::CONTEXT, 0)};
}

}  // namespace

Result<TextEncoder, EncoderError> EncoderBuilder::finish() {
    const std::unique_ptr<State> state = std::move(state_);
    return out_of_memory_is_an_error(
        [&]() -> Result<TextEncoder, EncoderError> {
            State& s = *state;
            s.prepared->arena = std::move(s.arena);
            // The chosen kernel set's products first; tests and benchmarks may run the others.
            PreparedEncoder& pe = *s.prepared;
            pe.products.push_back(prepare_products(*pe.kernels, pe));
            const KernelSet* sets[8];
            const std::size_t count = available_kernels(sets, 8);
            for (std::size_t i = 0; i < count && i < 8; ++i)
                if (sets[i] != pe.kernels) pe.products.push_back(prepare_products(*sets[i], pe));
            return TextEncoder(s.settings, std::move(s.prepared));
        },
        out_of_memory);
}
