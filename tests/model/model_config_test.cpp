// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "model/model_config.h"
#include "tests/support/test_support.h"

namespace {

// A complete configuration as (key, raw JSON value) pairs, in the order of the array form.
using Members = std::vector<std::pair<std::string, std::string>>;

// The baseline that tests alter one key at a time. Values are raw JSON text, so strings carry
// their own quotes, and null or a malformed fragment can be put in unchanged. Order matters twice:
// the array form is read by position in this order, and ErrorNamesLineAndColumn relies on
// hidden_size being the second member.
Members base_members() {
    return {{"vocab_size", "30522"},          {"hidden_size", "384"},        {"num_hidden_layers", "12"},
            {"num_attention_heads", "12"},    {"intermediate_size", "1536"}, {"hidden_act", "\"gelu\""},
            {"hidden_dropout_prob", "0.1"},   {"max_position_embeddings", "512"}, {"type_vocab_size", "2"},
            {"initializer_range", "0.02"},    {"layer_norm_eps", "1e-12"},   {"pad_token_id", "0"},
            {"position_embedding_type", "\"absolute\""}, {"use_cache", "true"}, {"classifier_dropout", "null"},
            {"model_type", "\"bert\""}};
}

// Puts member i, counted from 0, on line i + 2 after a single space, which makes error positions
// predictable. Nothing is escaped or checked, so a value that holds further text, such as a second
// key, reaches the parser as written. An empty list still gives a valid empty object.
std::string object_text(const Members& members) {
    std::string s = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The comma goes in front of every member but the first, so none is left behind the last
        // one, where JSON forbids it.
        s += (i ? ",\n " : "\n ") + ("\"" + members[i].first + "\": ") + members[i].second;
    }
    return s + "\n}\n";
}

// Takes the list by value, so the caller's copy stays as it was. A known key keeps its place and
// line number; an unknown one is appended at the end. This never creates a repeated key by itself:
// the refused cases get theirs by hiding a second key inside the value text.
Members with(Members m, const std::string& key, const std::string& value) {
    for (auto& [k, v] : m) {
        if (k == key) {
            v = value;
            return m;
        }
    }
    m.emplace_back(key, value);
    return m;
}

// Removes every member with this key. A key that is not there leaves the list unchanged, so a
// misspelt key would silently test the complete document.
Members without(Members m, const std::string& key) {
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
    return m;
}

// Unknown keys must be skipped wherever they stand, before or after the known ones, whatever JSON
// type they hold.
TEST(ModelConfig, PublishedConfigurationWithExtraKeys) {
    Members m = base_members();
    m.insert(m.begin(), {"architectures", "[\"BertModel\"]"});
    // The nested 1e999999 is far beyond a double. It must pass because it sits under an ignored
    // key, while 1e400 for layer_norm_eps is refused: range matters just for values that are
    // converted.
    m.emplace_back("id2label", "{\"0\": \"LABEL_0\", \"1\": {\"deep\": [[[{\"x\": [1e999999, -0.5]}]]]}}");
    m.emplace_back("torch_dtype", "\"float32\"");
    m.emplace_back("transformers_version", "\"4.30.0\"");
    m.emplace_back("gradient_checkpointing", "false");
    // Likewise too large for a u64, but valid JSON under an ignored key.
    m.emplace_back("some_big_integer", "123456789012345678901234567890");
    auto c = parse_model_config(object_text(m));
    // ASSERT ends the test here on failure, because the checks below read through c and need a
    // value.
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->vocab_size, 30522u);
    EXPECT_EQ(c->hidden_size, 384u);
    EXPECT_EQ(c->num_hidden_layers, 12u);
    EXPECT_EQ(c->num_attention_heads, 12u);
    EXPECT_EQ(c->intermediate_size, 1536u);
    EXPECT_EQ(c->hidden_act, Activation::GELU_ERF);
    // Exact comparison is intended: the parser must give the same double as the compiler does for
    // the literal 0.1, so a result that is one unit off fails.
    EXPECT_EQ(c->hidden_dropout_prob, 0.1);
    EXPECT_EQ(c->max_position_embeddings, 512u);
    EXPECT_EQ(c->type_vocab_size, 2u);
    EXPECT_EQ(c->initializer_range, 0.02);
    EXPECT_EQ(c->layer_norm_eps, 1e-12);
    EXPECT_EQ(c->pad_token_id, 0u);
    EXPECT_TRUE(c->use_cache);
    EXPECT_FALSE(c->classifier_dropout.has_value());
    EXPECT_EQ(c->model_type, std::optional<std::string>("bert"));
}

// Drops the four keys that may be absent. The other keys stay, since leaving out a required one
// such as pad_token_id is an error.
TEST(ModelConfig, OptionalKeysTakeTheirDefaults) {
    Members m = base_members();
    for (const char* k : {"position_embedding_type", "use_cache", "classifier_dropout", "model_type"}) m = without(m, k);
    auto c = parse_model_config(object_text(m));
    ASSERT_TRUE(c.ok()) << c.error().message;
    // The baseline says true, so false here can come just from the default.
    EXPECT_FALSE(c->use_cache);
    EXPECT_FALSE(c->classifier_dropout.has_value());
    EXPECT_FALSE(c->model_type.has_value());
}

// One replacement of a baseline value. As value is raw JSON, a string needs escaped quotes inside
// the C++ literal.
struct AcceptedValueCase {
    const char* name;
    const char* key;
    const char* value;
};

// Values that read successfully; the checks below look at the field they set.
const AcceptedValueCase ACCEPTED_VALUES[] = {
    {"integer epsilon reads as a double", "layer_norm_eps", "1"},
    {"largest u64", "vocab_size", "18446744073709551615"},
    {"gelu tanh form", "hidden_act", "\"geluapproximate\""},
    {"relu", "hidden_act", "\"relu\""},
    {"escaped activation text", "hidden_act", "\"g\\u0065lu\""},
    {"null model_type", "model_type", "null"},
    {"classifier dropout number", "classifier_dropout", "0.25"},
    {"integer dropout", "hidden_dropout_prob", "0"},
    {"negative number field", "initializer_range", "-2.5E-3"},
    {"underflowing number reads as zero", "hidden_dropout_prob", "1e-400"},
    {"zero heads passes the reader", "num_attention_heads", "0"},
};

// The loop checks just that each row is accepted. The field values of selected rows are checked
// after it, so a new row whose result matters needs its own check there.
TEST(ModelConfig, AcceptedValues) {
    for (const auto& c : ACCEPTED_VALUES) {
        SCOPED_TRACE(c.name);
        auto r = parse_model_config(object_text(with(base_members(), c.key, c.value)));
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    auto eps = parse_model_config(object_text(with(base_members(), "layer_norm_eps", "1")));
    // The JSON integer 1 must be stored as exactly 1.0 in a double field; comparing the bit
    // patterns leaves no tolerance.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(eps->layer_norm_eps), std::bit_cast<std::uint64_t>(1.0));
    auto big = parse_model_config(object_text(with(base_members(), "vocab_size", "18446744073709551615")));
    // UINT64_MAX would be rounded if the number passed through a double on the way, so this also
    // shows that integers are read as integers.
    EXPECT_EQ(big->vocab_size, UINT64_MAX);
    const auto unknown = parse_model_config(object_text(with(base_members(), "hidden_act", "\"gelu_new\"")));
    ASSERT_FALSE(unknown.ok());
    // The message lists the accepted names in a fixed order, so adding or renaming an activation
    // means changing this text. A substring search is used because the position follows it.
    EXPECT_NE(unknown.error().message.find("unknown variant for `hidden_act`, expected one of `gelu`, `geluapproximate`, `relu`"),
              std::string::npos)
        << unknown.error().message;
    // Runs over the parser's own table, so a new row is covered without a change here. The fixed
    // checks further down pin single names to their enum values, which this loop cannot do: it
    // would agree with a table whose rows were swapped.
    for (const ActivationRow& row : ACTIVATIONS) {
        SCOPED_TRACE(row.config_name);
        const auto parsed =
            parse_model_config(object_text(with(base_members(), "hidden_act", std::string("\"") + row.config_name + "\"")));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->hidden_act, row.activation);
    }
    EXPECT_EQ(parse_model_config(object_text(with(base_members(), "hidden_act", "\"geluapproximate\"")))->hidden_act,
              Activation::GELU_TANH);
    EXPECT_EQ(parse_model_config(object_text(with(base_members(), "hidden_act", "\"relu\"")))->hidden_act,
              Activation::RELU);
    // The baseline holds "bert", so an empty optional shows that null was read as no value and not
    // as text.
    EXPECT_FALSE(parse_model_config(object_text(with(base_members(), "model_type", "null")))->model_type.has_value());
    EXPECT_EQ(parse_model_config(object_text(with(base_members(), "classifier_dropout", "0.25")))->classifier_dropout,
              std::optional<double>(0.25));
}

// Holds the whole document and not a key and value, because some cases break the text around the
// object.
struct RefusedCase {
    const char* name;
    std::string document;
};

// Each row has one defect. The integer fields take plain digits alone: 12.0, 384e0 and -0 are
// refused although their values are whole, and 18446744073709551616 is one above the u64 maximum.
// The truncated case keeps 40 characters, which ends right after the hidden_size key, its colon
// and space, before 384. The array form needs exactly 16 elements, so 15 and 17 both fail, even
// though the one left out is the optional model_type.
std::vector<RefusedCase> refused_cases() {
    const Members b = base_members();
    return {
        {"missing pad_token_id", object_text(without(b, "pad_token_id"))},
        {"missing initializer_range", object_text(without(b, "initializer_range"))},
        {"missing vocab_size", object_text(without(b, "vocab_size"))},
        {"float layer count", object_text(with(b, "num_hidden_layers", "12.0"))},
        {"exponent in integer", object_text(with(b, "hidden_size", "384e0"))},
        {"negative integer", object_text(with(b, "pad_token_id", "-1"))},
        {"minus zero integer", object_text(with(b, "pad_token_id", "-0"))},
        {"integer above u64", object_text(with(b, "vocab_size", "18446744073709551616"))},
        {"integer as string", object_text(with(b, "vocab_size", "\"30522\""))},
        {"null integer", object_text(with(b, "vocab_size", "null"))},
        {"null number", object_text(with(b, "layer_norm_eps", "null"))},
        {"null activation", object_text(with(b, "hidden_act", "null"))},
        {"null use_cache", object_text(with(b, "use_cache", "null"))},
        {"number beyond double", object_text(with(b, "layer_norm_eps", "1e400"))},
        {"other activation", object_text(with(b, "hidden_act", "\"gelu_new\""))},
        {"activation in other case", object_text(with(b, "hidden_act", "\"GELU\""))},
        {"relative positions", object_text(with(b, "position_embedding_type", "\"relative_key\""))},
        {"string use_cache", object_text(with(b, "use_cache", "\"true\""))},
        {"numeric model_type", object_text(with(b, "model_type", "5"))},
        {"string classifier dropout", object_text(with(b, "classifier_dropout", "\"0.1\""))},
        {"repeated key with the same value", object_text(with(b, "hidden_size", "384, \"hidden_size\": 384"))},
        {"repeated optional key", object_text(with(b, "model_type", "\"bert\", \"model_type\": null"))},
        {"malformed ignored value", object_text(with(b, "extra", "[1, 2,]"))},
        {"trailing characters", object_text(b) + "x"},
        {"two documents", object_text(b) + object_text(b)},
        {"not an object", "\"config\""},
        {"empty file", ""},
        {"truncated", object_text(b).substr(0, 40)},
        {"array of fifteen", "[30522, 384, 12, 12, 1536, \"gelu\", 0.1, 512, 2, 0.02, 1e-12, 0, \"absolute\", false, null]"},
        {"array of seventeen",
         "[30522, 384, 12, 12, 1536, \"gelu\", 0.1, 512, 2, 0.02, 1e-12, 0, \"absolute\", false, null, null, 1]"},
        {"array with wrong type", "[30522, 384, 12, 12, 1536, \"gelu\", 0.1, 512, 2, 0.02, 1e-12, 0, null, false, null, null]"},
    };
}

TEST(ModelConfig, RefusedDocuments) {
    for (const auto& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse_model_config(c.document);
        ASSERT_FALSE(r.ok());
        // Every refusal must carry a position, including the empty file and a document that is not
        // an object.
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
}

// The array has no keys, so an element's meaning comes from its index alone. Values that differ
// from the baseline, such as 6 heads and 514 positions, let a shifted index show up.
TEST(ModelConfig, ArrayFormReadsLikeTheObjectForm) {
    // The blanks around the array are deliberate: white space before and after the document is
    // allowed, unlike the trailing x among the refused cases.
    auto a = parse_model_config(
        " [30522, 384, 12, 6, 1536, \"relu\", 0.1, 514, 2, 0.02, 1e-05, 1, \"absolute\", true, 0.5, \"roberta\"] \n");
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->num_attention_heads, 6u);
    EXPECT_EQ(a->hidden_act, Activation::RELU);
    EXPECT_EQ(a->max_position_embeddings, 514u);
    EXPECT_EQ(a->layer_norm_eps, 1e-05);
    EXPECT_EQ(a->pad_token_id, 1u);
    EXPECT_TRUE(a->use_cache);
    EXPECT_EQ(a->classifier_dropout, std::optional<double>(0.5));
    EXPECT_EQ(a->model_type, std::optional<std::string>("roberta"));
    // The last two optional fields may be null but must still be present. Zeros and an integer
    // epsilon pass, as the reader judges types and not whether the model makes sense.
    auto nulls = parse_model_config("[1, 384, 0, 1, 4, \"gelu\", 0, 512, 0, 0, 1, 0, \"absolute\", false, null, null]");
    ASSERT_TRUE(nulls.ok()) << nulls.error().message;
    EXPECT_FALSE(nulls->model_type.has_value());
    EXPECT_FALSE(nulls->classifier_dropout.has_value());
}

TEST(ModelConfig, ErrorNamesLineAndColumn) {
    auto r = parse_model_config(object_text(with(base_members(), "hidden_size", "384.5")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid value for `hidden_size`: expected u64, found 384.5 at line 3 column 17");
}

struct AcceptCase {
    const char* name;
    std::uint64_t hidden;
    std::uint64_t positions;
    bool accepted;
};

// Hidden size must be exactly 384, while 512 positions is a lower bound: 4096 passes and 511
// fails.
const AcceptCase ACCEPT_CASES[] = {
    {"served shape", 384, 512, true},
    {"more positions", 384, 4096, true},
    {"511 positions", 384, 511, false},
    {"hidden 768", 768, 512, false},
    {"hidden 383", 383, 512, false},
    {"nothing", 0, 0, false},
};

TEST(AcceptModelConfig, Table) {
    for (const auto& c : ACCEPT_CASES) {
        SCOPED_TRACE(c.name);
        // Just two fields are set; the rest keep their initial values, so the accepted rows show
        // that those do not cause a refusal.
        ModelConfig config;
        config.hidden_size = c.hidden;
        config.max_position_embeddings = c.positions;
        auto r = accept_model_config(config);
        // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_EQ(r.ok(), c.accepted);
        if (!r.ok()) {
            EXPECT_EQ(r.error().message, "Unsupported model configuration");
            EXPECT_EQ(r.error().cause, "");
        }
    }
}

// Covers the step before parsing: a path that does not exist and a path that is a directory each
// give their own message, and a written file goes through to the parser.
TEST(ReadModelConfig, FileErrors) {
    TempDir dir;
    auto missing = read_model_config(dir.path() + "/config.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
    auto directory = read_model_config(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message, "is a directory");
    const std::string path = dir.write_file("config.json", object_text(base_members()));
    auto ok = read_model_config(path);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->vocab_size, 30522u);
}

}  // namespace
