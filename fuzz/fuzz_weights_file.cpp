// Reads arbitrary bytes as a weights file; when they pass, takes every tensor as floats under its
// own shape and builds a tiny encoder (H 4, 2 heads, I 4, 1 layer, 2 words, 2 positions, 1 token
// type, prefix "bert") from the store.

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto store = parse_weights_file(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
    if (!store.ok()) return 0;
    for (const auto& [name, tensor] : store->tensors) {
        auto t = get_weight(store.value(), name, tensor.shape);
        if (t.ok() && t->element_count() > 0) {
            volatile float first = t->data.get()[0];
            volatile float last = t->data.get()[t->element_count() - 1];
            (void)first;
            (void)last;
        }
    }
    ModelConfig config;
    config.vocab_size = 2;
    config.hidden_size = 4;
    config.num_hidden_layers = 1;
    config.num_attention_heads = 2;
    config.intermediate_size = 4;
    config.max_position_embeddings = 2;
    config.type_vocab_size = 1;
    config.model_type = "bert";
    (void)build_text_encoder(std::move(store).value(), config);
    return 0;
}
