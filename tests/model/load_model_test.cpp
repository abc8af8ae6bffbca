// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "model/load_model.h"
#include "tests/support/test_support.h"
#include "tokenizer/tokenizer.h"
#include "tools/model_writer.h"

namespace {

// The served shape with one layer and a short intermediate width, so a directory is small.
ModelRecipe served_recipe() {
    // The other fields keep their defaults, among them the hidden width of 384 and the head width
    // of 32 that LoadsSyntheticDirectories expects.
    ModelRecipe s;
    s.layers = 1;
    s.intermediate = 32;
    return s;
}

// Configuration text for the served recipe with only these two values replaced. A width of 384
// with 512 positions gets past the configuration check in the tests below; the other pairs used
// here are refused.
std::string config_text(std::uint64_t hidden, std::uint64_t positions) {
    ModelRecipe s = served_recipe();
    s.hidden = hidden;
    s.positions = positions;
    return model_config_json(s, 100);
}

// The directory holds nothing but config.json, so an attempt to open the tokenizer or the weights
// first would end in a different error.
TEST(LoadModel, RefusedConfigurationFailsBeforeOtherFilesAreOpened) {
    // Each pair departs from the accepted 384 and 512 in one value only, so both values are shown
    // to be checked.
    for (auto [hidden, positions] : {std::pair<std::uint64_t, std::uint64_t>{768, 512}, {384, 511}}) {
        SCOPED_TRACE(std::to_string(hidden) + " " + std::to_string(positions));
        TempDir dir;
        dir.write_file("config.json", config_text(hidden, positions));
        auto r = load_model(dir.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Unsupported model configuration");
        EXPECT_EQ(r.error().cause, "");
    }
}

TEST(LoadModel, ConfigurationErrorsAreWrapped) {
    TempDir dir;
    auto missing = load_model(dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().cause.find("No such file"), std::string::npos) << missing.error().cause;
    // For a file that cannot be opened, the message is the cause itself, with no general text in
    // its place.
    EXPECT_EQ(missing.error().message, missing.error().cause);

    // Well-formed JSON with one field present, so the refusal comes from a missing required field
    // and not from a syntax error.
    dir.write_file("config.json", "{\"hidden_size\": 384}");
    auto invalid = load_model(dir.path());
    ASSERT_FALSE(invalid.ok());
    EXPECT_NE(invalid.error().cause.find("missing field `vocab_size`"), std::string::npos) << invalid.error().cause;
}

// The weights file is absent too, so the tokenizer message shows which of the two is loaded first.
TEST(LoadModel, MissingTokenizerFailsBeforeTheWeightsFile) {
    TempDir dir;
    dir.write_file("config.json", config_text(384, 512));
    auto r = load_model(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Could not load tokenizer");
    EXPECT_EQ(r.error().cause, "");
}

// Both calls use the same directory, so a remembered failure or configuration from the first call
// would show up in the second.
TEST(LoadModel, RepairedConfigurationIsReadOnTheNextCall) {
    TempDir dir;
    dir.write_file("config.json", config_text(768, 512));
    ASSERT_EQ(load_model(dir.path()).error().message, "Unsupported model configuration");
    dir.write_file("config.json", config_text(384, 512));
    auto r = load_model(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Could not load tokenizer");  // got past the configuration
}

TEST(LoadModel, PathsAreJoinedOnRawBytes) {
    // A directory name that is not UTF-8, given with and without a trailing slash.
    TempDir parent;
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // split, the e of "el" would become part of the escape.
    const std::string dir = parent.path() + "/mod\xff" "el";
    ASSERT_TRUE(write_model_directory(dir, served_recipe()).ok());
    const std::string config = dir + "/config.json";
    // Replaces the valid configuration with a refused width. The message expected below can then
    // come only from this file having been found and read; a path joined wrongly would give an
    // error about a missing file.
    std::FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(config_text(768, 512).c_str(), f);
    std::fclose(f);
    for (const std::string& d : {dir, dir + "/", dir + "//"}) {
        SCOPED_TRACE(d);
        auto r = load_model(d);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Unsupported model configuration");
    }
    // An empty directory names the files in the working directory.
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is restored right after the load
    // and before the next assertion; an early return in between would leave later tests in the
    // wrong place.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    auto here = load_model("");
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(here.ok());
    EXPECT_EQ(here.error().message, "Unsupported model configuration");
}

// ---- With a working tokenizer --------------------------------------------------------------

TEST(LoadModel, LoadsSyntheticDirectories) {
    struct Case {
        const char* name;
        WriterDtype dtype;
        bool bert_prefix;
        bool extra_tensors;
    };
    // The four rows cover each combination of prefixed names and extra tensors once, each with a
    // different stored type.
    const Case cases[] = {
        {"F32", WriterDtype::F32, false, false},
        {"F16 with bert. names", WriterDtype::F16, true, true},
        {"BF16", WriterDtype::BF16, false, true},
        {"F64", WriterDtype::F64, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ModelRecipe recipe = served_recipe();
        recipe.dtype = c.dtype;
        recipe.bert_prefix = c.bert_prefix;
        recipe.extra_tensors = c.extra_tensors;
        ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
        auto r = load_model(dir.path());
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->encoder.dims().L, 1u);
        EXPECT_EQ(r->encoder.dims().H, 384u);
        EXPECT_EQ(r->encoder.dims().d, 32u);
    }
}

// The tokenizer file asks for padding to 1000 and truncation to 128 from the left. The lengths
// checked at the end tell whether those settings or the service's own are in force.
TEST(LoadModel, ServiceTruncationReplacesTheFileSettings) {
    std::string tokenizer = small_bert_tokenizer_json();
    const std::string padding_null = "\"padding\": null";
    const std::string truncation_null = "\"truncation\": null";
    // The replacement depends on the exact spelling of the null entry; if the text were not found,
    // replace would throw std::out_of_range.
    tokenizer.replace(tokenizer.find(padding_null), padding_null.size(),
                      "\"padding\": {\"strategy\": {\"Fixed\": 1000}, \"direction\": \"Right\", \"pad_to_multiple_of\": null, "
                      "\"pad_id\": 0, \"pad_type_id\": 0, \"pad_token\": \"[PAD]\"}");
    tokenizer.replace(tokenizer.find(truncation_null), truncation_null.size(),
                      "\"truncation\": {\"max_length\": 128, \"stride\": 0, \"strategy\": \"LongestFirst\", \"direction\": \"Left\"}");
    TempDir dir;
    ModelRecipe recipe = served_recipe();
    recipe.tokenizer_json = tokenizer;
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    auto r = load_model(dir.path());
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string long_text;
    // Even steps add "the" after the word, so the text has 700 + 350 = 1050 words, well over 512.
    for (int i = 0; i < 700; ++i) long_text += "word" + std::string(i % 2 ? " " : " the ");
    auto e = encode_text(r->tokenizer, long_text, true);
    ASSERT_TRUE(e.ok()) << e.error().message;
    // The file's own truncation would have left 128 ids, and its padding would have brought the
    // count to 1000.
    EXPECT_EQ(e->ids.size(), 512u);
    EXPECT_EQ(e->ids.front(), 2u);  // [CLS]
    EXPECT_EQ(e->ids.back(), 3u);   // [SEP]
    auto short_e = encode_text(r->tokenizer, "hello world", true);
    ASSERT_TRUE(short_e.ok());
    // Two words plus [CLS] and [SEP].
    EXPECT_EQ(short_e->ids.size(), 4u);  // no padding
}

TEST(LoadModel, RepairedWeightsLoadOnTheNextCall) {
    TempDir dir;
    const ModelRecipe recipe = served_recipe();
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    // The vocabulary size is taken from the tokenizer, so that the rebuilt weights agree with the
    // configuration already written to the directory.
    const std::string good = encode_safetensors(model_tensors(recipe, tokenizer_id_count(small_bert_tokenizer_json()).value()));
    // Dropping the last byte leaves the header intact, so the error concerns the data that the
    // header describes.
    dir.write_file("model.safetensors", good.substr(0, good.size() - 1));
    auto broken = load_model(dir.path());
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().cause.find("data region"), std::string::npos) << broken.error().cause;
    dir.write_file("model.safetensors", good);
    auto repaired = load_model(dir.path());
    ASSERT_TRUE(repaired.ok()) << repaired.error().message;
}

TEST(LoadModel, WeightsErrorsAreWrapped) {
    TempDir dir;
    ModelRecipe recipe = served_recipe();
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    // The configuration and tokenizer stay valid, so loading gets as far as the weights before it
    // fails.
    std::filesystem::remove(dir.path() + "/model.safetensors");
    auto missing = load_model(dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().cause.find("cannot read weights file"), std::string::npos) << missing.error().cause;

    recipe.layers = 0;  // the configuration still asks for one layer
    dir.write_file("model.safetensors", encode_safetensors(model_tensors(recipe, tokenizer_id_count(small_bert_tokenizer_json()).value())));
    auto short_model = load_model(dir.path());
    ASSERT_FALSE(short_model.ok());
    // With all of layer 0 absent, the error names the first of its tensors to be looked up, the
    // query weight.
    EXPECT_NE(short_model.error().cause.find("encoder.layer.0.attention.self.query.weight"), std::string::npos)
        << short_model.error().cause;
}

TEST(LoadModel, PublishedTokenizer) {
    std::string path;
    // Skips the test where the shared tokenizer file is not available; otherwise path holds its
    // location.
    SKIP_WITHOUT_SHARED_TOKENIZER("bge-small-en", path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ModelRecipe recipe = served_recipe();
    char buf[65536];
    // The file is read in blocks into the recipe, whose tokenizer text then takes the place of the
    // small built-in one. A read of zero bytes ends the loop.
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) recipe.tokenizer_json.append(buf, got);
    std::fclose(f);
    TempDir dir;
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    auto r = load_model(dir.path());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The recipe sets no vocabulary size here, so V shows that the model was sized from the
    // tokenizer's ids.
    EXPECT_EQ((std::vector<std::uint64_t>{r->encoder.dims().V, r->encoder.dims().H}), (std::vector<std::uint64_t>{30522, 384}));
}

}  // namespace
