// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The committed golden vectors (tests/fixtures/embed/golden_vectors.txt): token ids and every
// bit of every unit vector, for generated models of every activation form and element type and
// texts from 2 to 512 tokens. Recomputed through the whole pipeline on one and two threads, and
// through the encoder with every kernel set; any changed bit fails with the model, the text and
// the component.
//
// The vectors are the same on every platform except where the C library's own functions decide
// the last bits: the tanh form of GELU calls tanhf, which rounds differently on 64-bit ARM. A
// platform fixture (golden_vectors_<architecture>.txt) holds that platform's sections of such
// models; the shared fixture holds the x86-64 lines and every other model's lines for all.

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
#include "tools/encoder_testing.h"
#include "tools/golden_vectors.h"

namespace {

const char* const FIXTURE = EMBED_SOURCE_DIR "/tests/fixtures/embed/golden_vectors.txt";

// The platform fixtures: every architecture whose C library's tanhf differs from x86-64's.
struct PlatformFixture {
    const char* architecture;
    const char* path;
};
const PlatformFixture PLATFORM_FIXTURES[] = {
    {"aarch64", EMBED_SOURCE_DIR "/tests/fixtures/embed/golden_vectors_aarch64.txt"},
};
#if defined(__aarch64__)
const char* const THIS_PLATFORM = "aarch64";
#else
const char* const THIS_PLATFORM = "x86_64";
#endif

// A fixture file's lines by model name, each section starting with its "model" line.
std::map<std::string, std::vector<std::string>> file_sections(const char* path) {
    std::map<std::string, std::vector<std::string>> sections;
    std::ifstream in(path);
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

// The lines this platform must reproduce: the shared fixture's, with the sections of this
// platform's fixture (if it has one) in place of the same models' sections.
std::map<std::string, std::vector<std::string>> fixture_sections() {
    auto sections = file_sections(FIXTURE);
    for (const PlatformFixture& platform : PLATFORM_FIXTURES) {
        if (std::string(platform.architecture) != THIS_PLATFORM) continue;
        for (auto& [name, lines] : file_sections(platform.path)) sections[name] = std::move(lines);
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

// A platform fixture may hold only models whose vectors depend on the C library's tanhf (the
// tanh form of GELU), and of those only the vectors may differ: the model line, the texts and
// the token ids are the shared fixture's. Checked on every platform, for every platform's file.
TEST(GoldenVectors, PlatformFixturesDifferOnlyInTheVectorsOfTanhModels) {
    const auto shared = file_sections(FIXTURE);
    for (const PlatformFixture& platform : PLATFORM_FIXTURES) {
        SCOPED_TRACE(platform.path);
        const auto own = file_sections(platform.path);
        EXPECT_FALSE(own.empty()) << "no sections in " << platform.path;
        for (const auto& [name, lines] : own) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(shared.count(name)) << "model not in the shared fixture";
            const auto& base = shared.at(name);
            ASSERT_EQ(lines.size(), base.size());
            EXPECT_NE(lines[0].find(" act=geluapproximate "), std::string::npos)
                << "only the tanh form of GELU calls a C library function whose bits are the platform's";
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].rfind("vector ", 0) == 0 && base[i].rfind("vector ", 0) == 0) continue;
                EXPECT_EQ(lines[i], base[i]) << "line " << i;
            }
        }
    }
}

// Under emulation, some thirty times slower than the machine it runs on, the texts of up to
// this many tokens (9 of the 12), as the portable kernel set runs them everywhere.
constexpr std::size_t EMULATED_MAX_TOKENS = 64;

// A section with only the texts of at most max_tokens tokens (their text, ids and vector lines).
std::vector<std::string> texts_up_to(const std::vector<std::string>& section, std::size_t max_tokens) {
    if (section.empty()) return section;
    std::vector<std::string> kept{section[0]};
    for (std::size_t i = 1; i + 2 < section.size(); i += 3) {
        const auto words = words_of(section[i]);
        std::size_t tokens = 0;
        if (words.size() > 2 && words[2].rfind("tokens=", 0) == 0)
            std::from_chars(words[2].data() + 7, words[2].data() + words[2].size(), tokens);
        if (tokens > max_tokens) continue;
        kept.insert(kept.end(), section.begin() + static_cast<std::ptrdiff_t>(i),
                    section.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    return kept;
}

// The service's own path: load the directory, tokenize, run the texts together through the
// encoder, normalise; on one, two and three threads (under emulation two, and the shorter
// texts).
TEST(GoldenVectors, PipelineReproducesEveryBit) {
    const auto sections = fixture_sections();
    const std::size_t max_tokens = under_emulation() ? EMULATED_MAX_TOKENS : SIZE_MAX;
    // Three threads split rows, blocks and heads unevenly, and leave a member without rows.
    const std::vector<std::size_t> thread_counts =
        under_emulation() ? std::vector<std::size_t>{2} : std::vector<std::size_t>{1, 2, 3};
    for (std::size_t threads : thread_counts) {
        WorkerPool pool(threads);
        for (const GoldenModel& model : golden_models()) {
            SCOPED_TRACE(model.name + ", threads " + std::to_string(threads));
            TempDir dir;
            auto lines = golden_model_lines(model, dir.path() + "/model", pool, max_tokens);
            ASSERT_TRUE(lines.ok()) << lines.error();
            EXPECT_TRUE(same_lines(texts_up_to(section_of(sections, model.name), max_tokens), lines.value()));
        }
    }
}

// Each text alone through encoder_forward with every kernel set, from the fixture's ids, on two
// threads (the pipeline test covers one). The portable set is some fifty times slower than the
// vector sets, so it runs the texts of up to 64 tokens only, and so does every set under
// emulation; the products of longer texts are checked against the reference loop by the
// product tests.
class GoldenVectorsPerKernelSet : public EveryKernelSet {};

TEST_P(GoldenVectorsPerKernelSet, EveryTextAloneReproducesEveryBit) {
    const auto sections = fixture_sections();
    WorkerPool pool(2);
    const std::size_t max_tokens = std::string(set().name) == "scalar" || under_emulation() ? EMULATED_MAX_TOKENS : SIZE_MAX;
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
