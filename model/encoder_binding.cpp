// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/encoder_binding.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "embed/encoder_builder.h"
#include "embed/encoder_tensors.h"
#include "model/tensor_buffer.h"

namespace {

WeightsError error(WeightsFault fault, std::string tensor = {}) { return WeightsError{fault, std::move(tensor), {}}; }

}  // namespace

Result<EncoderDescription, WeightsError> describe_encoder(const ModelConfig& config) {
    if (config.num_attention_heads == 0) return fail(error(WeightsFault::NO_ATTENTION_HEADS));
    EncoderDescription model;
    EncoderDims& k = model.dims;
    k.V = config.vocab_size;
    k.H = config.hidden_size;
    k.M = config.max_position_embeddings;
    k.T = config.type_vocab_size;
    k.I = config.intermediate_size;
    k.L = config.num_hidden_layers;
    k.heads = config.num_attention_heads;
    k.d = k.H / k.heads;
    k.A = k.heads * k.d;  // at most H, no overflow
    EncoderSettings& settings = model.settings;
    settings.activation = config.hidden_act;
    settings.layer_norm_eps = config.layer_norm_eps;
    settings.dropout_rate = config.hidden_dropout_prob;
    return model;
}

namespace {

// One attempt under one prefix: take(name, extents, tensor, layer) for the embedding part's
// tensors, then for every layer's; each part stops at its first failure, both parts are tried,
// and the embedding part's failure comes first.
Status<WeightsError> take_attempt(const std::string& prefix, const EncoderDims& k, const TakeTensor& take) {
    auto one = [&](const std::string& name, const EncoderTensor& t, std::size_t layer) {
        const auto e = t.extents(k);
        return take(name, std::span<const std::uint64_t>(e.data(), t.rank), t, layer);
    };
    std::string name;
    auto named = [&name](std::string_view p, std::string_view rest) -> const std::string& {
        name.assign(p);
        name.append(rest);
        return name;
    };
    Status<WeightsError> embeddings = Ok{};
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        embeddings = one(named(prefix, t.name), t, 0);
        if (!embeddings.ok()) break;
    }
    Status<WeightsError> layers = Ok{};
    std::string layer_prefix;
    // L comes from the file; the loop ends at the first missing tensor, so a huge L costs nothing.
    for (std::uint64_t i = 0; i < k.L && layers.ok(); ++i) {
        layer_prefix.assign(prefix);
        layer_prefix.append(LAYER_PREFIX);
        layer_prefix.append(std::to_string(i));
        layer_prefix.push_back('.');
        for (const EncoderTensor& t : LAYER_TENSORS) {
            layers = one(named(layer_prefix, t.name), t, static_cast<std::size_t>(i));
            if (!layers.ok()) break;
        }
    }
    if (!embeddings.ok()) return embeddings;
    return layers;
}

}  // namespace

Status<WeightsError> take_encoder_tensors(const ModelConfig& config, const EncoderDims& k, const TakeTensor& take,
                                          const std::function<void()>& reset) {
    auto first = take_attempt("", k, take);
    if (first.ok()) return first;
    if (!config.model_type) return first;
    reset();
    if (auto second = take_attempt(*config.model_type + ".", k, take); !second.ok()) return first;
    return Ok{};
}

namespace {

// ---- Loading straight into the encoder -----------------------------------------------------

// A taken tensor: its entry in the file and its row of the table.
struct Taken {
    const TensorEntry* entry;
    const EncoderTensor* tensor;
    std::size_t layer;
};

// Pieces of this many bytes carry non-F32 tensors from the file to their conversion.
constexpr std::size_t CONVERSION_STAGING_BYTES = std::size_t{1} << 20;

Result<TextEncoder, WeightsError> load(const std::string& path, const ModelConfig& config) {
    auto weights = open_weights_file(path);
    if (!weights.ok()) return fail(std::move(weights).error());
    auto described = describe_encoder(config);
    if (!described.ok()) return fail(std::move(described).error());
    const EncoderDims& k = described->dims;

    // Every name resolved, shape and type checked, before a byte of tensor data is read.
    std::unordered_map<std::string_view, const TensorEntry*> by_name;
    by_name.reserve(weights->entries.size());
    for (const TensorEntry& e : weights->entries) by_name.emplace(e.name, &e);
    std::vector<Taken> taken;
    auto take = [&](const std::string& name, std::span<const std::uint64_t> extents, const EncoderTensor& t,
                    std::size_t layer) -> Status<WeightsError> {
        const auto it = by_name.find(name);
        if (it == by_name.end()) return fail(error(WeightsFault::TENSOR_NOT_FOUND, name));
        if (auto s = check_take(name, it->second->type, it->second->shape, extents); !s.ok()) return s;
        taken.push_back(Taken{it->second, &t, layer});
        return Ok{};
    };
    if (auto s = take_encoder_tensors(config, k, take, [&taken] { taken.clear(); }); !s.ok())
        return fail(std::move(s).error());

    // Every taken tensor's size is bounded by the file's, so these counts fit unless a type is
    // widened far beyond the memory there is.
    const std::size_t arena_floats = EncoderBuilder::arena_floats(k);
    const std::size_t staging_floats = EncoderBuilder::staging_floats(k);
    if (arena_floats > SIZE_MAX / sizeof(float) || staging_floats > SIZE_MAX / sizeof(float)) {
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    }
    std::shared_ptr<std::byte> arena = allocate_buffer(arena_floats * sizeof(float));
    std::shared_ptr<std::byte> staging = allocate_buffer(staging_floats * sizeof(float));
    std::shared_ptr<std::byte> conversion = allocate_buffer(CONVERSION_STAGING_BYTES);
    if (!arena || !staging || !conversion) return fail(error(WeightsFault::OUT_OF_MEMORY));
    auto* arena_floats_at = reinterpret_cast<float*>(arena.get());
    auto started = EncoderBuilder::start(k, described->settings, std::shared_ptr<float>(std::move(arena), arena_floats_at),
                                         reinterpret_cast<float*>(staging.get()));
    if (!started.ok()) return fail(error(WeightsFault::OUT_OF_MEMORY));
    EncoderBuilder& builder = started.value();
    const std::span<std::byte> conversion_bytes(conversion.get(), CONVERSION_STAGING_BYTES);
    for (const Taken& t : taken) {
        if (auto s = read_floats(weights.value(), *t.entry, builder.destination(*t.tensor, t.layer), conversion_bytes);
            !s.ok()) {
            return fail(std::move(s).error());
        }
        builder.filled(*t.tensor, t.layer);
    }
    if (auto s = check_file_unchanged(weights.value()); !s.ok()) return fail(std::move(s).error());
    auto encoder = builder.finish();
    if (!encoder.ok()) return fail(error(WeightsFault::OUT_OF_MEMORY));
    return std::move(encoder).value();
}

}  // namespace

Result<TextEncoder, WeightsError> load_text_encoder(const std::string& path, const ModelConfig& config) {
    // The name table and the list of taken tensors allocate too.
    return out_of_memory_is_an_error([&] { return load(path, config); },
                                     [] { return error(WeightsFault::OUT_OF_MEMORY); });
}
