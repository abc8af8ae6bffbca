// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The service end to end, as a host drives it, on generated model directories.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "tests/service/child_process.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

// A small model (two layers of the full width) keeps each test quick; the layer count does not
// change anything the service does around the encoder.
ModelRecipe small_model() {
    ModelRecipe recipe;
    recipe.layers = 2;
    return recipe;
}

struct EmbedAnswer {
    bool ok = false;
    std::string error;
    std::vector<std::vector<double>> vectors;
    std::vector<std::string> vector_texts;  // each inner array exactly as written
};

EmbedAnswer parse_answer(const std::string& line) {
    EmbedAnswer a;
    auto doc = json::parse_document(line, 8);
    EXPECT_TRUE(doc.ok()) << line.substr(0, 200);
    if (!doc.ok()) return a;
    if (const json::Value* e = doc->find("error")) {
        a.error = e->text;
        return a;
    }
    const json::Value* vectors = doc->find("vectors");
    if (vectors == nullptr) return a;
    a.ok = true;
    for (const json::Value& v : vectors->items) {
        std::vector<double> values;
        std::string text;
        for (const json::Value& x : v.items) {
            values.push_back(x.kind == json::Kind::NUMBER ? std::strtod(x.text.c_str(), nullptr) : std::nan(""));
            text += x.text + ",";
        }
        a.vectors.push_back(std::move(values));
        a.vector_texts.push_back(std::move(text));
    }
    return a;
}

std::string embed_line(std::uint64_t id, const std::vector<std::string>& texts) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"op\":\"embed\",\"texts\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? ",\"" : "\"") + texts[i] + "\"";
    return line + "]}\n";
}

// Runs the service on the directory with the given lines and returns one answer per line.
std::vector<std::string> run_lines(const std::string& dir, const std::string& input, int want_status = 0) {
    const auto r = run_child(service_path(), {"--model-dir", dir}, input);
    EXPECT_EQ(r.exit_status, want_status);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t lf = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_TRUE(write_model_directory(dir_->path(), small_model()).ok());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const std::string& dir() { return dir_->path(); }
    static TempDir* dir_;
};
TempDir* EndToEnd::dir_ = nullptr;

TEST_F(EndToEnd, UnitLengthFiniteFloat32AndDeterministic) {
    const std::vector<std::string> texts = {"hello world", "The quick brown fox jumps over the lazy dog.", "hello world",
                                            "", "   \\t\\n  ", "unaffable naïve café 中文 [SEP] [sep]"};
    const auto lines = run_lines(dir(), embed_line(1, texts) + embed_line(2, {"hello world"}));
    ASSERT_EQ(lines.size(), 2u);
    const EmbedAnswer a = parse_answer(lines[0]);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.vectors.size(), texts.size());
    for (const auto& v : a.vectors) {
        ASSERT_EQ(v.size(), 384u);
        double sum = 0;
        for (double x : v) {
            ASSERT_TRUE(std::isfinite(x));
            // Every number is a float32 value widened exactly.
            EXPECT_EQ(static_cast<double>(static_cast<float>(x)), x);
            sum += x * x;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // Identical texts give identical bits, whatever else the request holds.
    EXPECT_EQ(a.vector_texts[0], a.vector_texts[2]);
    const EmbedAnswer b = parse_answer(lines[1]);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.vector_texts[0], a.vector_texts[0]);
    EXPECT_NE(a.vector_texts[0], a.vector_texts[1]);
}

TEST_F(EndToEnd, TextsBeyondTheTruncationLimitEmbedTheirFirst512Tokens) {
    SKIP_UNDER_EMULATION("three 512-token forward passes take over ten minutes; the tokenizer tests cover truncation");
    std::string long_text;
    for (int i = 0; i < 700; ++i) long_text += (i % 3 == 0 ? "apple " : i % 3 == 1 ? "river " : "stone ");
    const auto lines =
        run_lines(dir(), embed_line(1, {long_text, long_text + "more words after the limit", long_text + "zebra"}));
    ASSERT_EQ(lines.size(), 1u);
    const EmbedAnswer a = parse_answer(lines[0]);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.vector_texts[0], a.vector_texts[1]);
    EXPECT_EQ(a.vector_texts[0], a.vector_texts[2]);
}

TEST_F(EndToEnd, Limits) {
    const std::string exactly_max(5'242'880, 'a');
    std::string over_max = exactly_max + "b";
    // 1,747,627 three-byte characters: far fewer characters than bytes, still over the limit.
    std::string wide;
    for (int i = 0; i < 1'747'627; ++i) wide += "\xE4\xB8\xAD";
    std::string input = embed_line(1, std::vector<std::string>(16, "")) + embed_line(2, std::vector<std::string>(17, "")) +
                        embed_line(3, {exactly_max}) + embed_line(4, {over_max}) + embed_line(5, {wide});
    std::vector<std::string> fifteen_then_oversized(15, "short text");
    fifteen_then_oversized.push_back(over_max);
    input += embed_line(6, fifteen_then_oversized) + "{\"id\":7,\"op\":\"embed\"}\n";
    const auto lines = run_lines(dir(), input);
    ASSERT_EQ(lines.size(), 7u);
    const EmbedAnswer sixteen = parse_answer(lines[0]);
    ASSERT_TRUE(sixteen.ok);
    EXPECT_EQ(sixteen.vectors.size(), 16u);
    EXPECT_EQ(lines[1], "{\"error\":\"Could not embed texts\",\"id\":2}");
    const EmbedAnswer max = parse_answer(lines[2]);
    ASSERT_TRUE(max.ok) << max.error;
    EXPECT_EQ(max.vectors.size(), 1u);
    EXPECT_EQ(lines[3], "{\"error\":\"Could not embed texts\",\"id\":4}");
    EXPECT_EQ(lines[4], "{\"error\":\"Could not embed texts\",\"id\":5}");
    EXPECT_EQ(lines[5], "{\"error\":\"Could not embed texts\",\"id\":6}");
    EXPECT_EQ(lines[6], "{\"id\":7,\"vectors\":[]}");
}

TEST(EndToEndLoading, FailedLoadIsRetriedWithTheRepairedDirectory) {
    TempDir dir;
    const std::string model_dir = dir.path() + "/model";
    ChildProcess child(service_path(), {"--model-dir", model_dir + "/"});
    child.write_input("{\"id\":1,\"op\":\"embed\",\"texts\":[\"hello\"]}\n");
    EXPECT_EQ(child.read_line(), "{\"error\":\"Could not embed texts\",\"id\":1}\n");
    // A refused configuration fails before the other files are looked at.
    ModelRecipe wide = small_model();
    wide.hidden = 768;
    ASSERT_TRUE(write_model_directory(model_dir, wide).ok());
    child.write_input("{\"id\":2,\"op\":\"embed\",\"texts\":[\"hello\"]}\n");
    EXPECT_EQ(child.read_line(), "{\"error\":\"Could not embed texts\",\"id\":2}\n");
    ASSERT_TRUE(write_model_directory(model_dir, small_model()).ok());
    child.write_input("{\"id\":3,\"op\":\"embed\",\"texts\":[\"hello\"]}\n");
    const EmbedAnswer a = parse_answer(child.read_line());
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.vectors.size(), 1u);
    // Once loaded, the model is kept: removing the files changes nothing.
    std::filesystem::remove_all(model_dir);
    child.write_input("{\"id\":4,\"op\":\"embed\",\"texts\":[\"hello\"]}\n");
    const EmbedAnswer again = parse_answer(child.read_line());
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.vector_texts, a.vector_texts);
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

// Head counts that do not divide the width load, but every forward pass fails at the attention
// output projection (its input width A = heads * (H / heads) differs from H); with more heads
// than H the head size is 0.
TEST(EndToEndLoading, HeadCountsThatDoNotDivideTheWidthFailEveryEmbed) {
    for (std::uint64_t heads : {5u, 400u}) {
        SCOPED_TRACE(heads);
        TempDir dir;
        ModelRecipe recipe = small_model();
        recipe.heads = heads;
        ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
        const auto lines = run_lines(dir.path(), embed_line(1, {"hello"}) + "{\"id\":2,\"op\":\"info\"}\n");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "{\"error\":\"Could not embed texts\",\"id\":1}");
        EXPECT_EQ(lines[1], "{\"dim\":384,\"id\":2,\"model\":\"bge-small-en-v1.5\"}");
    }
}

}  // namespace

namespace {

// "type_vocab_size" 0 with a [0, 384] token-type table loads, but the type id 0 of every text has
// no row: each embed answers "Could not embed texts", and the service goes on answering.
TEST(EndToEndLoading, TypeTableWithNoRowsFailsEveryEmbed) {
    TempDir dir;
    ModelRecipe recipe = small_model();
    recipe.type_vocab = 0;
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    const auto lines = run_lines(dir.path(), embed_line(1, {"hello"}) + embed_line(2, {"a", "b c"}) +
                                                 "{\"id\":3,\"op\":\"info\"}\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"error\":\"Could not embed texts\",\"id\":1}");
    EXPECT_EQ(lines[1], "{\"error\":\"Could not embed texts\",\"id\":2}");
    EXPECT_EQ(lines[2], "{\"dim\":384,\"id\":3,\"model\":\"bge-small-en-v1.5\"}");
}

}  // namespace
