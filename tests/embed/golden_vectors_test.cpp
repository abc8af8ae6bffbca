// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The committed golden vectors (tests/fixtures/embed/golden_vectors.txt): token ids and every
// bit of every unit vector, for generated models of every activation form and element type and
// texts from 2 to 512 tokens. Recomputed through the whole pipeline on one and two threads, and
// through the encoder with every kernel set; any changed bit fails with the model, the text and
// the component.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "embed/encoder.h"
#include "model/load_model.h"
#include "tests/embed/kernel_sets.h"
#include "tests/support/test_support.h"
#include "tools/golden_vectors.h"

namespace {

const char* const FIXTURE = EMBED_SOURCE_DIR "/tests/fixtures/embed/golden_vectors.txt";

// The fixture's lines by model name, each section starting with its "model" line.
std::map<std::string, std::vector<std::string>> fixture_sections() {
    std::map<std::string, std::vector<std::string>> sections;
    std::ifstream in(FIXTURE);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("model ", 0) == 0) {
            std::istringstream words(line);
            std::string keyword;
            words >> keyword >> current;
        }
        if (!current.empty()) sections[current].push_back(line);
    }
    return sections;
}

const std::vector<std::string>& section_of(const std::map<std::string, std::vector<std::string>>& sections,
                                          const std::string& name) {
    static const std::vector<std::string> none;
    const auto found = sections.find(name);
    return found == sections.end() ? none : found->second;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Names the first difference between two lines: for vector lines the component and both bit
// patterns, otherwise both lines.
std::string describe_difference(const std::string& want, const std::string& got) {
    const auto w = words_of(want), g = words_of(got);
    if (!w.empty() && w[0] == "vector" && w.size() == g.size()) {
        for (std::size_t i = 1; i < w.size(); ++i)
            if (w[i] != g[i])
                return "component " + std::to_string(i - 1) + ": want 0x" + w[i] + " got 0x" + g[i];
    }
    return "want: " + want.substr(0, 200) + "\n got: " + got.substr(0, 200);
}

::testing::AssertionResult same_lines(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    if (want.empty()) return ::testing::AssertionFailure() << "model missing from " << FIXTURE;
    std::string text = "(model line)";
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        if (want[i].rfind("text ", 0) == 0) text = want[i];
        if (want[i] != got[i])
            return ::testing::AssertionFailure() << text << "\nline " << i << ": " << describe_difference(want[i], got[i]);
    }
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << "want " << want.size() << " lines, got " << got.size();
    return ::testing::AssertionSuccess();
}

TEST(GoldenVectors, FixtureCoversEveryModel) {
    const auto sections = fixture_sections();
    for (const GoldenModel& model : golden_models()) {
        SCOPED_TRACE(model.name);
        ASSERT_TRUE(sections.count(model.name)) << "regenerate " << FIXTURE << " with tools/golden_vectors";
        EXPECT_EQ(sections.at(model.name).size(), 1 + 3 * golden_texts().size());
    }
}

// The service's own path: load the directory, tokenize, run the texts together through the
// encoder, normalise; on one and on two threads.
TEST(GoldenVectors, PipelineReproducesEveryBit) {
    const auto sections = fixture_sections();
    // Three threads split rows, blocks and heads unevenly, and leave a member without rows.
    for (std::size_t threads : {1u, 2u, 3u}) {
        WorkerPool pool(threads);
        for (const GoldenModel& model : golden_models()) {
            SCOPED_TRACE(model.name + ", threads " + std::to_string(threads));
            TempDir dir;
            auto lines = golden_model_lines(model, dir.path() + "/model", pool);
            ASSERT_TRUE(lines.ok()) << lines.error();
            EXPECT_TRUE(same_lines(section_of(sections, model.name), lines.value()));
        }
    }
}

// Each text alone through encoder_forward with every kernel set, from the fixture's ids, on two
// threads (the pipeline test covers one). The portable set is some fifty times slower than the
// vector sets, so it runs the texts of up to 64 tokens only; the products of longer texts are
// checked against the reference loop by the product tests.
class GoldenVectorsPerKernelSet : public EveryKernelSet {};

TEST_P(GoldenVectorsPerKernelSet, EveryTextAloneReproducesEveryBit) {
    const auto sections = fixture_sections();
    WorkerPool pool(2);
    const std::size_t max_tokens = std::string(set().name) == "scalar" ? 64 : SIZE_MAX;
    for (const GoldenModel& model : golden_models()) {
        SCOPED_TRACE(model.name);
        TempDir dir;
        ASSERT_TRUE(write_model_directory(dir.path(), model.recipe).ok());
        auto loaded = load_model(dir.path());
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        const auto& section = section_of(sections, model.name);
        ASSERT_FALSE(section.empty());
        for (std::size_t i = 1; i + 2 < section.size(); i += 3) {
            SCOPED_TRACE(section[i]);
            std::vector<std::uint32_t> ids;
            const auto id_words = words_of(section[i + 1]);
            for (std::size_t w = 1; w < id_words.size(); ++w) {
                std::uint32_t id = 0;
                std::from_chars(id_words[w].data(), id_words[w].data() + id_words[w].size(), id);
                ids.push_back(id);
            }
            if (ids.size() > max_tokens) continue;
            const std::vector<std::uint32_t> types(ids.size(), 0u);
            const IdTensor token_tensor{ids, {1, ids.size()}};
            const IdTensor type_tensor{types, {1, ids.size()}};
            auto hidden = encoder_forward(loaded->encoder, token_tensor, type_tensor, std::nullopt, pool, set());
            ASSERT_TRUE(hidden.ok()) << hidden.error().message;
            auto unit = normalize_embedding(std::span<const float>(hidden->values.data(), EMBEDDING_DIM));
            ASSERT_TRUE(unit.ok());
            EXPECT_TRUE(same_lines({section[i + 2]}, {golden_vector_line(unit->data(), EMBEDDING_DIM)}));
        }
    }
}

INSTANTIATE_FOR_EVERY_KERNEL_SET(GoldenVectorsPerKernelSet);

}  // namespace
