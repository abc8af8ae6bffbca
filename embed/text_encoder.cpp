// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/text_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "embed/encoder_builder.h"
#include "embed/kernels/gemm.h"
#include "embed/prepared_encoder.h"

AlignedFloats::AlignedFloats(std::size_t count) : size_(count) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
    auto* p = static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(p, [](float* q) { std::free(q); });  // frees p itself should this throw
}

TextEncoder::TextEncoder(EncoderWeights weights, EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared)
    : weights_(std::move(weights)), settings_(settings), prepared_(std::move(prepared)) {}
TextEncoder::TextEncoder(TextEncoder&&) noexcept = default;
TextEncoder& TextEncoder::operator=(TextEncoder&&) noexcept = default;
TextEncoder::~TextEncoder() = default;

namespace {

// The packed forms of a layer's projections: W [outputs, inputs] packed for x × Wᵀ. Query, key
// and value are stacked row-wise into one [3A, H] matrix, so that one product yields all three,
// each element still its own chain over the H inputs.
void pack_projection(const float* w, std::size_t outputs, std::size_t inputs, float* out) {
    pack_panels(w, 1, inputs, inputs, outputs, out);
}
std::size_t packed_projection_floats(std::size_t outputs, std::size_t inputs) {
    return packed_panel_floats(inputs, outputs);
}

void describe_encoder(const EncoderSettings& settings, PreparedEncoder& prepared) {
    prepared.kernels = &select_kernels();
    const auto hidden = static_cast<std::size_t>(settings.hidden_size);
    const auto heads = static_cast<std::size_t>(settings.num_heads);
    const std::size_t head_size = heads == 0 ? 0 : hidden / heads;
    prepared.hidden = hidden;
    prepared.heads = heads;
    prepared.head_size = head_size;
    prepared.attention_width = heads * head_size;
    prepared.qkv.heads = heads;
    prepared.qkv.head_size = head_size;
    prepared.intermediate = 0;
}

constexpr QkvLayout::Part QKV_PARTS[QkvLayout::PARTS] = {QkvLayout::QUERY, QkvLayout::KEY, QkvLayout::VALUE};

// The projection weights and the query, key and value biases live in their packed forms only.
constexpr WeightTensor EncoderLayerWeights::*PACKED_MEMBERS[] = {
    &EncoderLayerWeights::query_weight, &EncoderLayerWeights::key_weight,
    &EncoderLayerWeights::value_weight, &EncoderLayerWeights::query_bias,
    &EncoderLayerWeights::key_bias, &EncoderLayerWeights::value_bias,
    &EncoderLayerWeights::attention_output_weight, &EncoderLayerWeights::intermediate_weight,
    &EncoderLayerWeights::output_weight,
};

}  // namespace

TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings) {
    auto prepared = std::make_unique<PreparedEncoder>();
    describe_encoder(settings, *prepared);
    const std::size_t hidden = prepared->hidden;
    const std::size_t width = prepared->attention_width;
    for (EncoderLayerWeights& layer : weights.layers) {
        PreparedLayer p;
        const std::size_t inter = layer.intermediate_bias.element_count();
        prepared->intermediate = inter;
        // Query, key and value stacked row-wise in the order of QkvLayout.
        const QkvLayout& layout = prepared->qkv;
        const WeightTensor* part_weights[QkvLayout::PARTS] = {&layer.query_weight, &layer.key_weight,
                                                              &layer.value_weight};
        const WeightTensor* part_biases[QkvLayout::PARTS] = {&layer.query_bias, &layer.key_bias, &layer.value_bias};
        {
            std::vector<float> stacked(layout.stride() * hidden);
            for (std::size_t i = 0; i < QkvLayout::PARTS; ++i)
                if (width * hidden != 0)
                    std::memcpy(stacked.data() + layout.offset(QKV_PARTS[i], 0) * hidden, part_weights[i]->data.get(),
                                width * hidden * sizeof(float));
            p.qkv = AlignedFloats(packed_projection_floats(layout.stride(), hidden));
            pack_projection(stacked.data(), layout.stride(), hidden, p.qkv.data());
        }
        p.qkv_bias.resize(layout.stride());
        for (std::size_t i = 0; i < QkvLayout::PARTS; ++i)
            if (width != 0)
                std::memcpy(p.qkv_bias.data() + layout.offset(QKV_PARTS[i], 0), part_biases[i]->data.get(),
                            width * sizeof(float));
        p.attention_output = AlignedFloats(packed_projection_floats(hidden, hidden));
        pack_projection(layer.attention_output_weight.data.get(), hidden, hidden, p.attention_output.data());
        p.intermediate = AlignedFloats(packed_projection_floats(inter, hidden));
        pack_projection(layer.intermediate_weight.data.get(), inter, hidden, p.intermediate.data());
        p.output = AlignedFloats(packed_projection_floats(hidden, inter));
        pack_projection(layer.output_weight.data.get(), hidden, inter, p.output.data());
        // The packed panels replace the projection weights; dropping these references frees the
        // original buffers (unless a caller still holds them), so the model is held once.
        for (WeightTensor EncoderLayerWeights::*m : PACKED_MEMBERS) (layer.*m).data.reset();
        prepared->layers.push_back(std::move(p));
    }
    return TextEncoder(std::move(weights), settings, std::move(prepared));
}

// ---- Filling an encoder in place -----------------------------------------------------------

namespace {

constexpr std::size_t ALIGN_FLOATS = 16;  // 64 bytes

// a * b + c, or SIZE_MAX when it does not fit.
std::size_t checked(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
    if (a != 0 && b > (SIZE_MAX - c) / a) return SIZE_MAX;
    return static_cast<std::size_t>(a * b + c);
}

std::size_t aligned(std::size_t floats) {
    return floats > SIZE_MAX - ALIGN_FLOATS ? SIZE_MAX : (floats + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS;
}

// Projection groups of a layer: the stacked query, key and value weights, and the three others.
enum Group : std::uint8_t { QKV, ATTENTION_OUTPUT, INTERMEDIATE, OUTPUT, GROUP_COUNT };

struct GroupShape {
    std::uint64_t outputs, inputs;
};

GroupShape group_shape(Group g, const EncoderDims& k) {
    switch (g) {
        case QKV: return {3 * k.A, k.H};
        case ATTENTION_OUTPUT: return {k.H, k.H};
        case INTERMEDIATE: return {k.I, k.H};
        case OUTPUT: return {k.H, k.I};
        default: return {0, 0};
    }
}

// Where a packed layer tensor is staged: its group and its first row within the group.
struct Staged {
    Group group;
    int part;  // 0, 1, 2: query, key, value rows of the stacked matrix; 0 otherwise
};

bool staged(WeightTensor EncoderLayerWeights::*m, Staged& out) {
    if (m == &EncoderLayerWeights::query_weight) out = {QKV, 0};
    else if (m == &EncoderLayerWeights::key_weight) out = {QKV, 1};
    else if (m == &EncoderLayerWeights::value_weight) out = {QKV, 2};
    else if (m == &EncoderLayerWeights::attention_output_weight) out = {ATTENTION_OUTPUT, 0};
    else if (m == &EncoderLayerWeights::intermediate_weight) out = {INTERMEDIATE, 0};
    else if (m == &EncoderLayerWeights::output_weight) out = {OUTPUT, 0};
    else return false;
    return true;
}

int qkv_bias_part(WeightTensor EncoderLayerWeights::*m) {
    if (m == &EncoderLayerWeights::query_bias) return 0;
    if (m == &EncoderLayerWeights::key_bias) return 1;
    if (m == &EncoderLayerWeights::value_bias) return 2;
    return -1;
}

std::size_t element_count(const EncoderTensor& t, const EncoderDims& k) {
    const auto e = t.extents(k);
    return t.rank == 1 ? static_cast<std::size_t>(e[0]) : checked(e[0], e[1]);
}

std::size_t packed_floats(Group g, const EncoderDims& k) {
    const GroupShape s = group_shape(g, k);
    if (checked(s.outputs + 31, s.inputs) == SIZE_MAX) return SIZE_MAX;
    return packed_projection_floats(static_cast<std::size_t>(s.outputs), static_cast<std::size_t>(s.inputs));
}

// Floats of one layer in the arena: packed groups and the tensors kept as stored.
std::size_t layer_floats(const EncoderDims& k) {
    std::size_t total = 0;
    auto add = [&total](std::size_t n) {
        n = aligned(n);
        total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
    };
    for (int g = 0; g < GROUP_COUNT; ++g) add(packed_floats(static_cast<Group>(g), k));
    for (const EncoderTensor& t : LAYER_TENSORS) {
        Staged s{};
        if (!staged(t.layer, s) && qkv_bias_part(t.layer) < 0) add(element_count(t, k));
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
    EncoderWeights weights;
    std::unique_ptr<PreparedEncoder> prepared;
    int qkv_filled = 0;

    // The next `count` floats of the arena.
    std::shared_ptr<float> take(std::size_t count) {
        std::shared_ptr<float> view(arena, arena.get() + used);
        used += aligned(count);
        return view;
    }
};

std::size_t EncoderBuilder::arena_floats(const EncoderDims& k) {
    std::size_t total = 0;
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        const std::size_t n = aligned(element_count(t, k));
        total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
    }
    const std::size_t layers = checked(layer_floats(k), k.L, total);
    return layers;
}

std::size_t EncoderBuilder::staging_floats(const EncoderDims& k) {
    std::size_t most = 0;
    for (int g = 0; g < GROUP_COUNT; ++g) {
        const GroupShape s = group_shape(static_cast<Group>(g), k);
        most = std::max(most, checked(s.outputs, s.inputs));
    }
    return most;
}

EncoderBuilder::EncoderBuilder(const EncoderDims& dims, const EncoderSettings& settings, std::shared_ptr<float> arena,
                               float* staging)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.dims = dims;
    s.settings = settings;
    s.arena = std::move(arena);
    s.staging = staging;
    s.prepared = std::make_unique<PreparedEncoder>();
    describe_encoder(settings, *s.prepared);
    s.prepared->intermediate = dims.L > 0 ? static_cast<std::size_t>(dims.I) : 0;
    s.weights.layers.resize(static_cast<std::size_t>(dims.L));
    s.prepared->layers.resize(static_cast<std::size_t>(dims.L));
    auto set_shape = [&dims](const EncoderTensor& t, WeightTensor& w) {
        const auto e = t.extents(dims);
        w.shape.assign(e.begin(), e.begin() + t.rank);
    };
    // The embedding part and every layer's kept tensors get their places in the arena now; the
    // packed groups follow each layer's kept tensors.
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        WeightTensor& w = s.weights.*(t.embedding);
        set_shape(t, w);
        w.data = s.take(w.element_count());
    }
    for (std::size_t l = 0; l < s.weights.layers.size(); ++l) {
        EncoderLayerWeights& lw = s.weights.layers[l];
        PreparedLayer& p = s.prepared->layers[l];
        for (const EncoderTensor& t : LAYER_TENSORS) {
            WeightTensor& w = lw.*(t.layer);
            set_shape(t, w);
            Staged st{};
            if (!staged(t.layer, st) && qkv_bias_part(t.layer) < 0) w.data = s.take(w.element_count());
        }
        p.qkv_bias.resize(s.prepared->qkv.stride());
        AlignedFloats* packed[GROUP_COUNT] = {&p.qkv, &p.attention_output, &p.intermediate, &p.output};
        for (int g = 0; g < GROUP_COUNT; ++g) {
            const std::size_t n = packed_floats(static_cast<Group>(g), dims);
            *packed[g] = AlignedFloats(s.take(n), n);
        }
    }
}

EncoderBuilder::EncoderBuilder(EncoderBuilder&&) noexcept = default;
EncoderBuilder::~EncoderBuilder() = default;

float* EncoderBuilder::destination(const EncoderTensor& t, std::size_t layer) {
    State& s = *state_;
    if (t.embedding != nullptr) return const_cast<float*>((s.weights.*(t.embedding)).data.get());
    Staged st{};
    if (staged(t.layer, st)) {
        // Query, key and value rows at their places in the stacked [3A, H] matrix.
        const GroupShape g = group_shape(st.group, s.dims);
        if (st.group != QKV) return s.staging;
        return s.staging + s.prepared->qkv.offset(QKV_PARTS[static_cast<std::size_t>(st.part)], 0) * static_cast<std::size_t>(g.inputs);
    }
    if (const int part = qkv_bias_part(t.layer); part >= 0) {
        return s.prepared->layers[layer].qkv_bias.data() + s.prepared->qkv.offset(QKV_PARTS[static_cast<std::size_t>(part)], 0);
    }
    return const_cast<float*>((s.weights.layers[layer].*(t.layer)).data.get());
}

void EncoderBuilder::filled(const EncoderTensor& t, std::size_t layer) {
    State& s = *state_;
    Staged st{};
    if (t.layer == nullptr || !staged(t.layer, st)) return;
    if (st.group == QKV && ++s.qkv_filled < 3) return;
    if (st.group == QKV) s.qkv_filled = 0;
    PreparedLayer& p = s.prepared->layers[layer];
    AlignedFloats* packed[GROUP_COUNT] = {&p.qkv, &p.attention_output, &p.intermediate, &p.output};
    const GroupShape g = group_shape(st.group, s.dims);
    pack_projection(s.staging, static_cast<std::size_t>(g.outputs), static_cast<std::size_t>(g.inputs),
                    packed[st.group]->data());
}

TextEncoder EncoderBuilder::finish() {
    State& s = *state_;
    return TextEncoder(std::move(s.weights), s.settings, std::move(s.prepared));
}
