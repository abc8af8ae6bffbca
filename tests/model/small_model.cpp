// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/model/small_model.h"

// Supplies a tiny model recipe and derives the matching configuration from it, so both describe
// the same tensor shapes. Change sizes in the recipe, not in the configuration.
ModelRecipe small_recipe() {
    ModelRecipe s;
    s.layers = 2;
    s.hidden = 8;
    s.heads = 2;
    s.intermediate = 16;
    s.positions = 4;
    s.type_vocab = 2;
    s.vocab_size = 10;
    s.seed = 7;
    return s;
}

// Fields not set here keep ModelConfig's initial values.
ModelConfig config_for(const ModelRecipe& s) {
    ModelConfig c;
    c.vocab_size = s.vocab_size;
    c.hidden_size = s.hidden;
    c.num_hidden_layers = s.layers;
    c.num_attention_heads = s.heads;
    c.intermediate_size = s.intermediate;
    c.hidden_act = Activation::GELU_TANH;
    c.hidden_dropout_prob = 0.125;
    c.max_position_embeddings = s.positions;
    c.type_vocab_size = s.type_vocab;
    c.layer_norm_eps = 1e-12;
    c.model_type = "bert";
    return c;
}
