#include "embed/text_encoder.h"

#include <cstring>
#include <new>

#include "embed/kernels/gemm.h"
#include "embed/prepared_encoder.h"

AlignedFloats::AlignedFloats(std::size_t count) : size_(count) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
    data_.reset(static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)));
    if (!data_) throw std::bad_alloc();
}

TextEncoder::TextEncoder(EncoderWeights weights, EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared)
    : weights_(std::move(weights)), settings_(settings), prepared_(std::move(prepared)) {}
TextEncoder::TextEncoder(TextEncoder&&) noexcept = default;
TextEncoder& TextEncoder::operator=(TextEncoder&&) noexcept = default;
TextEncoder::~TextEncoder() = default;

namespace {

// Packs W [outputs, inputs] for x × Wᵀ.
AlignedFloats pack_projection(const WeightTensor& w, std::size_t outputs, std::size_t inputs) {
    AlignedFloats packed(packed_panel_floats(inputs, outputs));
    pack_panels_transposed(w.data.get(), inputs, outputs, inputs, packed.data());
    return packed;
}

}  // namespace

TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings) {
    auto prepared = std::make_unique<PreparedEncoder>();
    prepared->kernels = &select_kernels();
    const auto hidden = static_cast<std::size_t>(settings.hidden_size);
    const auto heads = static_cast<std::size_t>(settings.num_heads);
    const std::size_t head_size = heads == 0 ? 0 : hidden / heads;
    const std::size_t width = heads * head_size;
    prepared->hidden = hidden;
    prepared->heads = heads;
    prepared->head_size = head_size;
    prepared->attention_width = width;
    prepared->qkv.heads = heads;
    prepared->qkv.head_size = head_size;
    prepared->intermediate = 0;
    for (EncoderLayerWeights& layer : weights.layers) {
        PreparedLayer p;
        const std::size_t inter = layer.intermediate_bias.element_count();
        prepared->intermediate = inter;
        // Query, key and value stacked row-wise into one [3A, H] matrix in the order of
        // QkvLayout: one product yields all three, each element still its own chain over the H
        // inputs.
        const QkvLayout& layout = prepared->qkv;
        const QkvLayout::Part parts[QkvLayout::PARTS] = {QkvLayout::QUERY, QkvLayout::KEY, QkvLayout::VALUE};
        const WeightTensor* part_weights[QkvLayout::PARTS] = {&layer.query_weight, &layer.key_weight,
                                                              &layer.value_weight};
        const WeightTensor* part_biases[QkvLayout::PARTS] = {&layer.query_bias, &layer.key_bias, &layer.value_bias};
        {
            std::vector<float> stacked(layout.stride() * hidden);
            for (std::size_t i = 0; i < QkvLayout::PARTS; ++i)
                if (width * hidden != 0)
                    std::memcpy(stacked.data() + layout.offset(parts[i], 0) * hidden, part_weights[i]->data.get(),
                                width * hidden * sizeof(float));
            p.qkv = AlignedFloats(packed_panel_floats(hidden, layout.stride()));
            pack_panels_transposed(stacked.data(), hidden, layout.stride(), hidden, p.qkv.data());
        }
        p.qkv_bias.resize(layout.stride());
        for (std::size_t i = 0; i < QkvLayout::PARTS; ++i)
            if (width != 0)
                std::memcpy(p.qkv_bias.data() + layout.offset(parts[i], 0), part_biases[i]->data.get(),
                            width * sizeof(float));
        p.attention_output = pack_projection(layer.attention_output_weight, hidden, hidden);
        p.intermediate = pack_projection(layer.intermediate_weight, inter, hidden);
        p.output = pack_projection(layer.output_weight, hidden, inter);
        // The packed panels replace the projection weights; dropping these references frees the
        // original buffers (unless a caller still holds them), so the model is held once.
        for (WeightTensor* w : {&layer.query_weight, &layer.key_weight, &layer.value_weight, &layer.query_bias,
                                &layer.key_bias, &layer.value_bias, &layer.attention_output_weight,
                                &layer.intermediate_weight, &layer.output_weight})
            w->data.reset();
        prepared->layers.push_back(std::move(p));
    }
    return TextEncoder(std::move(weights), settings, std::move(prepared));
}
