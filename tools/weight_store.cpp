// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/weight_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "model/encoder_binding.h"
#include "model/tensor_buffer.h"

namespace {

WeightsError error(WeightsFault fault, std::string tensor = {}, std::string detail = {}) {
    return WeightsError{fault, std::move(tensor), std::move(detail)};
}

// Keeps the file layer's message as the error's detail; the tensor name stays empty.
WeightsError file_error(FileError e) { return error(WeightsFault::FILE_UNREADABLE, {}, std::move(e.message)); }

// The product of the extents: {2, 3} gives 6, an empty shape gives 1, and a zero extent gives 0.
std::uint64_t element_count(const TensorEntry& e) {
    std::uint64_t n = 1;
    for (std::uint64_t extent : e.shape) n *= extent;  // checked by weights_layout
    return n;
}

// A tensor of the store for entry e, in a buffer of its own; `fill` writes the entry's bytes as
// stored in the file into the buffer (U16 values are widened afterwards, in place).
template <typename Fill>
Result<StoredTensor, WeightsError> stored_tensor(TensorEntry& e, Fill&& fill) {
    StoredTensor t;
    t.type = e.type;
    t.element_count = element_count(e);
    const auto length = static_cast<std::size_t>(e.end - e.begin);
    // Starts as the length in the file; U16 alone changes it. Six U16 values take 12 bytes in the
    // file and 24 here.
    t.byte_size = length;
    if (e.type == ElementType::U16) {
        // Without this test the multiplication by 4 could wrap and give a buffer too small for the
        // widening loop.
        if (t.element_count > SIZE_MAX / 4) return fail(error(WeightsFault::OUT_OF_MEMORY, e.name));
        t.byte_size = static_cast<std::size_t>(t.element_count) * 4;
    }
    // Allocated at the widened size before filling, so the narrow values land in the front part of
    // the buffer and the widening needs no second one.
    t.data = allocate_buffer(t.byte_size);
    if (!t.data) return fail(error(WeightsFault::OUT_OF_MEMORY, e.name));
    // An empty tensor skips the fill, so neither the copy nor the file read is asked for zero
    // bytes.
    if (length > 0) {
        if (auto s = fill(t.data.get(), length); !s.ok()) return fail(std::move(s).error());
    }
    if (e.type == ElementType::U16) {
        // Back to front, so that no value is overwritten before it is widened.
        for (std::size_t i = static_cast<std::size_t>(t.element_count); i-- > 0;) {
            // Read into a local first, because at i = 0 the source and destination overlap. With
            // three values, i = 2 moves bytes 4-5 to 8-11, then i = 1 moves 2-3 to 4-7, over bytes
            // already widened.
            std::uint16_t narrow = 0;
            std::memcpy(&narrow, t.data.get() + 2 * i, 2);
            const std::uint32_t wide = narrow;
            std::memcpy(t.data.get() + 4 * i, &wide, 4);
        }
    }
    // The shape is moved out last, after the element count was taken from it. The name stays in
    // the entry, since the caller still needs it as the map key.
    t.shape = std::move(e.shape);
    return t;
}

}  // namespace

Result<WeightStore, WeightsError> parse_weights_file(std::span<const std::byte> image) {
    try {
        // The span is capped at the image size because first() must not be asked for more than
        // there is; the full size goes along as the second argument.
        auto n = weights_header_length(image.first(std::min<std::size_t>(8, image.size())), image.size());
        if (!n.ok()) return fail(std::move(n).error());
        const auto header_size = static_cast<std::size_t>(n.value());
        // This view and the subtraction below need 8 + header_size to be at most image.size(), so
        // they must stay after the check of n. For a 100-byte image with a 60-byte header, the
        // data starts at 68 and is 32 bytes long.
        const std::string_view header(reinterpret_cast<const char*>(image.data()) + 8, header_size);
        auto entries = weights_layout(header, image.size() - 8 - header_size);
        if (!entries.ok()) return fail(std::move(entries).error());
        // Every range now lies inside the data region, so the sizes below fit in size_t.
        const std::byte* data = image.data() + 8 + header_size;
        WeightStore store;
        for (TensorEntry& e : entries.value()) {
            const std::byte* from = data + e.begin;
            auto t = stored_tensor(e, [from](std::byte* to, std::size_t length) -> Status<WeightsError> {
                std::memcpy(to, from, length);
                return Ok{};
            });
            if (!t.ok()) return fail(std::move(t).error());
            // The name is moved only now, as stored_tensor uses it in its errors. emplace does not
            // replace an existing key.
            store.tensors.emplace(std::move(e.name), std::move(t).value());
        }
        return store;
    } catch (const std::bad_alloc&) {
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    } catch (const std::length_error&) {
        // Standard containers throw this when asked for more than their maximum size; it is
        // reported like a failed allocation.
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    }
}

Result<WeightStore, WeightsError> read_weights_file(const std::string& path) {
    auto weights = open_weights_file(path);
    if (!weights.ok()) return fail(std::move(weights).error());
    try {
        const OpenWeightsFile& w = weights.value();
        WeightStore store;
        for (TensorEntry& e : weights->entries) {
            // Entry offsets count from the start of the data region, while read_at takes a file
            // position: data_start 68 and begin 16 give 84.
            const std::uint64_t at = w.data_start + e.begin;
            auto t = stored_tensor(e, [&w, at](std::byte* to, std::size_t length) -> Status<WeightsError> {
                if (auto s = w.file.read_at(at, to, length); !s.ok()) return fail(file_error(std::move(s).error()));
                return Ok{};
            });
            if (!t.ok()) return fail(std::move(t).error());
            store.tensors.emplace(std::move(e.name), std::move(t).value());
        }
        // Must follow the last read: a failure here discards the whole store instead of returning
        // tensors already read.
        if (auto s = check_file_unchanged(w); !s.ok()) return fail(std::move(s).error());
        return store;
    } catch (const std::bad_alloc&) {
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    }
}

Result<WeightTensor, WeightsError> get_weight(const WeightStore& store, std::string_view name,
                                              std::span<const std::uint64_t> extents) {
    try {
        // The map's transparent comparison lets the string_view be looked up without building a
        // std::string.
        const auto it = store.tensors.find(name);
        if (it == store.tensors.end()) return fail(error(WeightsFault::TENSOR_NOT_FOUND, std::string(name)));
        const StoredTensor& t = it->second;
        // Comes before any cast or conversion, so the code below can rely on the type and shape
        // having been accepted.
        if (auto s = check_take(name, t.type, t.shape, extents); !s.ok()) return fail(std::move(s).error());
        WeightTensor out;
        out.shape.assign(extents.begin(), extents.end());
        if (t.type == ElementType::F32) {
            // Shares ownership with the store's buffer while pointing at floats, so the weight
            // stays valid after the store is cleared.
            out.data = std::shared_ptr<const float>(t.data, reinterpret_cast<const float*>(t.data.get()));
            return out;
        }
        // The stored bytes fit in memory, but types narrower than four bytes grow when converted,
        // so the new size needs its own overflow test.
        if (t.element_count > SIZE_MAX / sizeof(float)) return fail(error(WeightsFault::OUT_OF_MEMORY, std::string(name)));
        const auto count = static_cast<std::size_t>(t.element_count);
        std::shared_ptr<std::byte> buffer = allocate_buffer(count * sizeof(float));
        if (!buffer) return fail(error(WeightsFault::OUT_OF_MEMORY, std::string(name)));
        auto* floats = reinterpret_cast<float*>(buffer.get());
        // U16 is held widened to 32 bits (every value exact).
        convert_to_floats(t.type == ElementType::U16 ? ElementType::U32 : t.type, t.data.get(), t.element_count, floats);
        // The floats pointer was taken before the move and the buffer stays in place, so the
        // result owns the buffer and points into it.
        out.data = std::shared_ptr<const float>(std::move(buffer), floats);
        return out;
    } catch (const std::bad_alloc&) {
        return fail(error(WeightsFault::OUT_OF_MEMORY, std::string(name)));
    }
}

Result<TakenWeights, WeightsError> take_encoder_weights(WeightStore& store, const ModelConfig& config) {
    try {
        auto described = describe_encoder(config);
        if (!described.ok()) return fail(std::move(described).error());
        TakenWeights taken;
        EncoderWeights& w = taken.weights;
        auto take = [&](const std::string& name, std::span<const std::uint64_t> extents, const EncoderTensor& t,
                        std::size_t layer) -> Status<WeightsError> {
            auto tensor = get_weight(store, name, extents);
            if (!tensor.ok()) return fail(std::move(tensor).error());
            // Relies on layers arriving in ascending order from 0. With two layers present, the
            // first tensor of layer 2 appends one; the next sees size 3 and reuses it. This runs
            // after get_weight succeeded, so a missing tensor adds no layer.
            if (t.place != nullptr && layer == w.layers.size()) w.layers.emplace_back();  // a layer's first tensor
            weight_of(w, t, layer) = std::move(tensor).value();
            return Ok{};
        };
        // The reset empties the layers too; otherwise a new pass starting at layer 0 would not
        // match layers.size() and would write into leftovers.
        auto taken_all = take_encoder_tensors(config, described->dims, take, [&w] { w = EncoderWeights{}; });
        if (!taken_all.ok()) return fail(std::move(taken_all).error());
        // Set after the taking, because the reset replaces the whole EncoderWeights and would wipe
        // it.
        w.heads = described->dims.heads;
        taken.settings = described->settings;
        return taken;
    } catch (const std::bad_alloc&) {
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    }
}

Result<TextEncoder, WeightsError> build_text_encoder(WeightStore store, const ModelConfig& config) {
    auto taken = take_encoder_weights(store, config);
    if (!taken.ok()) return fail(std::move(taken).error());
    // Tensors not taken (and the stored forms of converted ones) go before the encoder
    // prepares its own forms of the weights.
    store.tensors.clear();
    try {
        return make_text_encoder(std::move(taken->weights), taken->settings);
    } catch (const std::bad_alloc&) {
        return fail(error(WeightsFault::OUT_OF_MEMORY));
    }
}
