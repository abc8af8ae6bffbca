// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/tiny_model.h"

#include <cstdlib>

// The dropout rate repeats the 0.1 that model_config_json writes, so both forms of a shape agree.
EncoderSettings settings_for(const TinyShape& shape) {
    return EncoderSettings{.activation = shape.activation, .layer_norm_eps = shape.eps, .dropout_rate = 0.1};
}

// Fields not named here keep ModelRecipe's defaults. A nonzero shape.vocab also keeps
// write_model_directory from counting the tokenizer's ids.
ModelRecipe recipe_for(const TinyShape& shape, std::uint64_t seed) {
    return ModelRecipe{.layers = shape.layers, .hidden = shape.hidden, .heads = shape.heads,
                       .intermediate = shape.inter, .positions = shape.positions, .type_vocab = shape.types,
                       .vocab_size = shape.vocab, .hidden_act = activation_row(shape.activation).config_name,
                       .layer_norm_eps = shape.eps, .seed = seed, .tokenizer_json = {}};
}

ModelRecipe small_recipe() { return recipe_for(SMALL_MODEL, 7); }

// Passes recipe.vocab_size on as it stands, without counting a tokenizer, so the recipe must name
// its size.
ModelConfig config_for(const ModelRecipe& recipe) {
    auto config = parse_model_config(model_config_json(recipe, recipe.vocab_size));
    // The writer's document always reads; a failure here is a fault of this library.
    if (!config.ok()) std::abort();
    return std::move(config).value();
}
