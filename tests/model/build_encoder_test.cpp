// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/encoder_binding.h"
#include "model/weights_file.h"
#include "tests/support/test_support.h"
#include "tools/encoder_testing.h"
#include "tools/model_writer.h"
#include "tools/tiny_model.h"
#include "tools/weight_store.h"

namespace {

// Checks that an encoder is bound correctly from a weights file. A recipe yields tensors,
// encode_safetensors writes them to memory, store_of parses them back into a WeightStore, and
// take_encoder_weights or build_text_encoder picks tensors out of it by name and shape under a
// ModelConfig. The tests then compare the values, the dimensions, or the fault and the tensor it
// names. Parsing must succeed in store_of, so a refusal expected by a test comes from the binding
// and not from the file format. The last tests cover the model writer and the tokenizer id count.
WeightStore store_of(const std::vector<WriterTensor>& tensors) {
    const std::string file = encode_safetensors(tensors);
    auto r = parse_weights_file(std::span<const std::byte>(reinterpret_cast<const std::byte*>(file.data()), file.size()));
    EXPECT_TRUE(r.ok()) << r.error().describe();
    return r.ok() ? std::move(r).value() : WeightStore{};
}

// The encoder's tensors under their unprefixed file names.
std::vector<std::pair<std::string, const WeightTensor*>> named_tensors(const EncoderWeights& w) {
    // The pointers lead into w, so w must outlive the list. It holds 5 embedding tensors and 16
    // for each layer, 37 for two layers.
    std::vector<std::pair<std::string, const WeightTensor*>> out = {
        {"embeddings.word_embeddings.weight", &w.word_embeddings},
        {"embeddings.position_embeddings.weight", &w.position_embeddings},
        {"embeddings.token_type_embeddings.weight", &w.token_type_embeddings},
        {"embeddings.LayerNorm.weight", &w.embedding_norm_weight},
        {"embeddings.LayerNorm.bias", &w.embedding_norm_bias},
    };
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
        const EncoderLayerWeights& l = w.layers[i];
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        out.insert(out.end(), {
            {p + "attention.self.query.weight", &l.query_weight}, {p + "attention.self.query.bias", &l.query_bias},
            {p + "attention.self.key.weight", &l.key_weight}, {p + "attention.self.key.bias", &l.key_bias},
            {p + "attention.self.value.weight", &l.value_weight}, {p + "attention.self.value.bias", &l.value_bias},
            {p + "attention.output.dense.weight", &l.attention_output_weight},
            {p + "attention.output.dense.bias", &l.attention_output_bias},
            {p + "attention.output.LayerNorm.weight", &l.attention_norm_weight},
            {p + "attention.output.LayerNorm.bias", &l.attention_norm_bias},
            {p + "intermediate.dense.weight", &l.intermediate_weight}, {p + "intermediate.dense.bias", &l.intermediate_bias},
            {p + "output.dense.weight", &l.output_weight}, {p + "output.dense.bias", &l.output_bias},
            {p + "output.LayerNorm.weight", &l.output_norm_weight}, {p + "output.LayerNorm.bias", &l.output_norm_bias},
        });
    }
    return out;
}

// Reference widenings, written as arithmetic on the fields rather than bit moves.
float f16_reference(std::uint16_t h) {
    // Five exponent bits and ten fraction bits below the sign.
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    // A zero exponent field means zero or a subnormal, with no implicit leading bit: m steps of
    // 2^-24.
    if (e == 0) return static_cast<float>(sign * std::ldexp(m, -24));
    // Adding 1024 restores the implicit leading bit: 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10
    // = 1. Double and float both hold each such value exactly, so the cast does not round.
    return static_cast<float>(sign * std::ldexp(1024 + m, e - 25));  // finite values only here
}

// Decodes the writer's bytes without using the loader's conversions. A type not listed here gives
// an empty result, which the caller's size check catches for a tensor that has elements.
std::vector<float> expected_values(const WriterTensor& t) {
    std::vector<float> out;
    const std::string& b = t.bytes;
    if (t.dtype == "F32") {
        out.resize(b.size() / 4);
        std::memcpy(out.data(), b.data(), b.size());
    } else if (t.dtype == "F16" || t.dtype == "BF16") {
        for (std::size_t i = 0; i < b.size(); i += 2) {
            std::uint16_t v = 0;
            std::memcpy(&v, b.data() + i, 2);
            // BF16 is the upper half of an F32, so the shift alone widens it exactly: 0x3F80
            // becomes 0x3F800000, which is 1.
            out.push_back(t.dtype == "F16" ? f16_reference(v) : std::bit_cast<float>(std::uint32_t{v} << 16));
        }
    } else if (t.dtype == "F64") {
        for (std::size_t i = 0; i < b.size(); i += 8) {
            double v = 0;
            std::memcpy(&v, b.data() + i, 8);
            // The only conversion here that can lose digits: the cast rounds to a float, and the
            // loader must round to the same bits.
            out.push_back(static_cast<float>(v));
        }
    }
    return out;
}

// Runs the whole comparison once for each stored type, since each takes a different conversion
// path to the same in-memory floats.
TEST(BuildTextEncoder, EveryTensorEqualsTheFileValues) {
    for (WriterDtype dtype : {WriterDtype::F32, WriterDtype::F16, WriterDtype::BF16, WriterDtype::F64}) {
        SCOPED_TRACE(std::string(dtype_name(dtype)));
        ModelRecipe recipe = small_recipe();
        recipe.dtype = dtype;
        const std::vector<WriterTensor> tensors = model_tensors(recipe, recipe.vocab_size);
        // The taken tensors, before the engine packs (and frees) the projection weights.
        WeightStore store = store_of(tensors);
        ModelConfig config = config_for(recipe);
        config.hidden_dropout_prob = 0.125;  // not the writer's 0.1: the settings take the configuration's
        auto taken = take_encoder_weights(store, config);
        ASSERT_TRUE(taken.ok()) << taken.error().describe();
        const auto named = named_tensors(taken->weights);
        // Equal counts, together with finding every written name below, show that no tensor of the
        // file is left out of the comparison.
        ASSERT_EQ(named.size(), tensors.size());
        for (const WriterTensor& t : tensors) {
            SCOPED_TRACE(t.name);
            auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == t.name; });
            ASSERT_NE(it, named.end());
            EXPECT_EQ(it->second->shape, t.shape);
            const std::vector<float> want = expected_values(t);
            ASSERT_EQ(it->second->element_count(), want.size());
            // Comparing bits also tells -0.0 from 0.0, which compare equal as floats.
            EXPECT_TRUE(same_bits(want, std::span<const float>(it->second->data.get(), want.size())));
        }
        EXPECT_EQ(taken->weights.heads, 2u);
        const EncoderSettings& s = taken->settings;
        EXPECT_EQ(s.activation, Activation::GELU_TANH);
        // Exact equality holds only if the value stays a double: 1e-12 has no exact float, so a
        // detour through float would change it.
        EXPECT_EQ(s.layer_norm_eps, 1e-12);
        EXPECT_EQ(s.dropout_rate, 0.125);
    }
}

// One combination of file names and configuration. bert_prefix chooses the names written to the
// file, and an empty model_type means that the configuration gives none.
struct PrefixCase {
    const char* name;
    bool bert_prefix;
    std::optional<std::string> model_type;
    bool loads;
};

// Plain names load whether or not a model_type is given, but names under "bert." load only when it
// is "bert".
const PrefixCase PREFIX_CASES[] = {
    {"plain names, bert", false, "bert", true},
    {"plain names, no model_type", false, std::nullopt, true},
    {"bert. names, bert", true, "bert", true},
    {"bert. names, no model_type", true, std::nullopt, false},
    {"bert. names, other model_type", true, "roberta", false},
};

TEST(BuildTextEncoder, PrefixAttempts) {
    for (const auto& c : PREFIX_CASES) {
        SCOPED_TRACE(c.name);
        ModelRecipe recipe = small_recipe();
        recipe.bert_prefix = c.bert_prefix;
        recipe.extra_tensors = true;
        ModelConfig config = config_for(recipe);
        config.model_type = c.model_type;
        auto encoder = build_text_encoder(store_of(model_tensors(recipe, recipe.vocab_size)), config);
        // This has to stop the test on a mismatch, because the branches below read the encoder or
        // the error according to c.loads.
        ASSERT_EQ(encoder.ok(), c.loads);
        if (c.loads) {
            EXPECT_EQ(encoder->dims().L, 2u);
        } else {
            // The first attempt's failure is reported, not the prefixed attempt's.
            EXPECT_EQ(encoder.error().fault, WeightsFault::TENSOR_NOT_FOUND);
            EXPECT_EQ(encoder.error().tensor, "embeddings.word_embeddings.weight");
        }
    }
}

// Works on its own copy, so the caller's list stays whole for other cases. A name that is not in
// the list removes nothing.
std::vector<WriterTensor> without(std::vector<WriterTensor> tensors, const std::string& name) {
    std::erase_if(tensors, [&](const WriterTensor& t) { return t.name == name; });
    return tensors;
}

TEST(BuildTextEncoder, MissingLayerTensorIsTheReportedCause) {
    ModelRecipe recipe = small_recipe();
    // With plain names the first attempt gets as far as layer 1, while an attempt under "bert."
    // would find nothing at all. The tensor named in the error therefore shows which attempt was
    // reported.
    auto tensors = without(model_tensors(recipe, recipe.vocab_size), "encoder.layer.1.output.dense.bias");
    // The same tensors under "bert." except the layers, so the second attempt fails differently.
    auto encoder = build_text_encoder(store_of(tensors), config_for(recipe));
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().fault, WeightsFault::TENSOR_NOT_FOUND);
    EXPECT_EQ(encoder.error().tensor, "encoder.layer.1.output.dense.bias");
}

TEST(BuildTextEncoder, AttemptsAreNeverMixed) {
    // Embeddings under plain names, layers only under "bert.": each attempt lacks one part.
    ModelRecipe recipe = small_recipe();
    std::vector<WriterTensor> tensors;
    ModelRecipe prefixed = recipe;
    prefixed.bert_prefix = true;
    for (WriterTensor& t : model_tensors(recipe, recipe.vocab_size)) {
        if (t.name.starts_with("embeddings.")) tensors.push_back(std::move(t));
    }
    // The layers come from a second set of tensors that differs only in its prefix. Were names
    // looked up one by one under either prefix, this file would be complete and would load.
    for (WriterTensor& t : model_tensors(prefixed, recipe.vocab_size)) {
        if (t.name.starts_with("bert.encoder.")) tensors.push_back(std::move(t));
    }
    auto encoder = build_text_encoder(store_of(tensors), config_for(recipe));
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().fault, WeightsFault::TENSOR_NOT_FOUND);
    // The first layer tensor looked up under plain names: that attempt had already found all the
    // embeddings.
    EXPECT_EQ(encoder.error().tensor, "encoder.layer.0.attention.self.query.weight");
}

TEST(BuildTextEncoder, NoLayersTakesOnlyTheEmbeddings) {
    ModelRecipe recipe = small_recipe();
    recipe.layers = 0;
    const auto tensors = model_tensors(recipe, recipe.vocab_size);
    // Confirms that the file really holds only the embeddings, so success cannot come from layer
    // tensors lying unused.
    ASSERT_EQ(tensors.size(), 5u);
    auto encoder = build_text_encoder(store_of(tensors), config_for(recipe));
    ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
    EXPECT_EQ(encoder->dims().L, 0u);
}

// query_shape is the expected [A, H], where A is heads times head_size and may be smaller than
// hidden.
struct ShapeCase {
    const char* name;
    std::uint64_t hidden, heads;
    std::uint64_t head_size;
    std::vector<std::uint64_t> query_shape;
};

// 8 / 3 gives 2 and A = 6; 384 / 5 gives 76 and A = 380; 8 / 9 gives 0 and A = 0, which still
// loads, with query tensors that have no elements.
const ShapeCase SHAPE_CASES[] = {
    {"3 heads of 8 features", 8, 3, 2, {6, 8}},
    {"5 heads of 384 features", 384, 5, 76, {380, 384}},
    {"more heads than features", 8, 9, 0, {0, 8}},
};

TEST(BuildTextEncoder, HeadSizeIsTheFloorOfTheQuotient) {
    for (const auto& c : SHAPE_CASES) {
        SCOPED_TRACE(c.name);
        ModelRecipe recipe = small_recipe();
        recipe.hidden = c.hidden;
        recipe.heads = c.heads;
        recipe.layers = 1;
        auto encoder = build_text_encoder(store_of(model_tensors(recipe, recipe.vocab_size)), config_for(recipe));
        ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
        EXPECT_EQ(encoder->dims().d, c.head_size);
        // Comparing A as well as d shows that the projections use the rounded width and not the
        // hidden size.
        EXPECT_EQ((std::vector<std::uint64_t>{encoder->dims().A, encoder->dims().H}), c.query_shape);
    }
}

// Each case starts from a recipe that loads and changes one thing, so the fault reported can be
// put down to that change.
TEST(BuildTextEncoder, Refusals) {
    const ModelRecipe recipe = small_recipe();
    const auto tensors = model_tensors(recipe, recipe.vocab_size);
    struct Case {
        const char* name;
        std::vector<WriterTensor> tensors;
        ModelConfig config;
        WeightsFault fault;
        const char* tensor;
    };
    std::vector<Case> cases;
    {
        ModelConfig c = config_for(recipe);
        // The head size is a quotient by this number, so zero has to be refused before the
        // division, with a fault of its own.
        c.num_attention_heads = 0;
        cases.push_back({"no attention heads", tensors, c, WeightsFault::NO_ATTENTION_HEADS, ""});
    }
    {
        auto t = tensors;
        for (auto& w : t) {
            // Swapping the dimensions keeps the number of elements, so the file still parses and
            // only a check of each dimension can notice.
            if (w.name == "encoder.layer.0.intermediate.dense.weight") w.shape = {recipe.hidden, recipe.intermediate};
        }
        cases.push_back({"intermediate weight transposed", t, config_for(recipe), WeightsFault::SHAPE_MISMATCH,
                         "encoder.layer.0.intermediate.dense.weight"});
    }
    {
        ModelConfig c = config_for(recipe);
        // The file holds layers 0 and 1, so the first tensor of layer 2 is the one reported.
        c.num_hidden_layers = 3;
        cases.push_back({"more layers than the file holds", tensors, c, WeightsFault::TENSOR_NOT_FOUND,
                         "encoder.layer.2.attention.self.query.weight"});
    }
    {
        ModelConfig c = config_for(recipe);
        // The count must not be used to reserve memory or compute sizes before the layers are
        // found: loading has to stop at layer 2, just as it does for a count of 3.
        c.num_hidden_layers = UINT64_MAX;
        cases.push_back({"layer count of all ones", tensors, c, WeightsFault::TENSOR_NOT_FOUND,
                         "encoder.layer.2.attention.self.query.weight"});
    }
    {
        ModelConfig c = config_for(recipe);
        c.vocab_size = 11;
        cases.push_back({"vocabulary larger than the table", tensors, c, WeightsFault::SHAPE_MISMATCH,
                         "embeddings.word_embeddings.weight"});
    }
    {
        ModelConfig c = config_for(recipe);
        c.max_position_embeddings = 5;
        cases.push_back({"position table too short", tensors, c, WeightsFault::SHAPE_MISMATCH,
                         "embeddings.position_embeddings.weight"});
    }
    {
        auto t = tensors;
        for (auto& w : t) {
            // All three fields change together: eight elements of one byte need eight bytes, which
            // keeps the file well formed, so the refusal comes from converting the tensor and not
            // from parsing.
            if (w.name == "embeddings.LayerNorm.bias") w.dtype = "F8_E8M0", w.bytes.resize(8), w.shape = {8};
        }
        cases.push_back({"needed tensor of a raw type", t, config_for(recipe), WeightsFault::UNCONVERTIBLE_TYPE,
                         "embeddings.LayerNorm.bias"});
    }
    {
        auto t = without(tensors, "embeddings.LayerNorm.bias");
        // 8 floats of 4 bytes make the 32 bytes, so the substitute is well formed and its name is
        // what keeps it from being taken.
        t.push_back({"embeddings.LayerNorm.beta", "F32", {8}, std::string(32, '\0')});
        cases.push_back({"no alternative LayerNorm names", t, config_for(recipe), WeightsFault::TENSOR_NOT_FOUND,
                         "embeddings.LayerNorm.bias"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = build_text_encoder(store_of(c.tensors), c.config);
        ASSERT_FALSE(encoder.ok());
        // Both the fault and the tensor are compared, so a refusal for some other reason does not
        // pass as the expected one.
        EXPECT_EQ(encoder.error().fault, c.fault) << encoder.error().describe();
        EXPECT_EQ(encoder.error().tensor, c.tensor);
    }
}

// The counterpart of the raw-type refusal above: a type without a conversion matters only when the
// encoder needs the tensor.
TEST(BuildTextEncoder, UnusedTensorsOfRawTypesAreIgnored) {
    ModelRecipe recipe = small_recipe();
    recipe.extra_tensors = true;
    auto tensors = model_tensors(recipe, recipe.vocab_size);
    tensors.push_back({"classifier.scales", "F8_E8M0", {3}, "abc"});
    // Six elements of four bits fill three bytes, so the data length agrees with the shape; the
    // tensor before has three elements of one byte.
    tensors.push_back({"classifier.packed", "F4", {6}, "xyz"});
    auto encoder = build_text_encoder(store_of(tensors), config_for(recipe));
    ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
}

TEST(ModelWriter, SameSpecSameBytes) {
    const ModelRecipe recipe = small_recipe();
    // Two separate runs must agree byte for byte, so nothing in the writer may depend on state
    // left by an earlier call.
    EXPECT_EQ(encode_safetensors(model_tensors(recipe, 10)), encode_safetensors(model_tensors(recipe, 10)));
    ModelRecipe other = recipe;
    other.seed = 8;
    // A different seed must change the bytes; without this check, a writer that ignored the seed
    // would pass the one above.
    EXPECT_NE(encode_safetensors(model_tensors(recipe, 10)), encode_safetensors(model_tensors(other, 10)));
}

TEST(ModelWriter, TokenizerIdCount) {
    auto n = tokenizer_id_count(small_bert_tokenizer_json());
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_GT(n.value(), 400u);
    std::string path;
    // The rest needs a shared file, so the built-in tokenizer is checked first and its checks run
    // even where the file is absent.
    SKIP_WITHOUT_SHARED_TOKENIZER("bge-small-en", path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[65536];
    // Only the bytes just read are appended, as the last block is usually shorter than the buffer;
    // a read of zero ends the loop.
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
    std::fclose(f);
    auto bge = tokenizer_id_count(text);
    ASSERT_TRUE(bge.ok()) << bge.error();
    EXPECT_EQ(bge.value(), 30522u);
}

}  // namespace
