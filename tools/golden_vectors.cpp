// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/golden_vectors.h"

#include <bit>
#include <cstdio>

#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "model/load_model.h"
#include "tokenizer/tokenizer.h"

namespace {

// Builds the golden models and texts and turns one model's results into fixture lines.
// golden_model_lines drives the work: it writes the model's directory, loads it back through
// load_model, tokenizes each text for its ids, embeds the kept texts in one request, then formats
// a model line and three lines per text. The names, seeds, texts and their order all reach the
// output, so editing the tables here changes the fixture as surely as a changed kernel does.
GoldenModel golden_model(std::string name, std::uint64_t layers, const char* act, WriterDtype dtype, bool prefix,
                         std::uint64_t seed) {
    GoldenModel m;
    m.name = std::move(name);
    // Only these five recipe fields are set; the rest keep the defaults of ModelRecipe, so a
    // changed default there reaches every golden model.
    m.recipe.layers = layers;
    m.recipe.hidden_act = act;
    m.recipe.dtype = dtype;
    m.recipe.bert_prefix = prefix;
    m.recipe.seed = seed;
    return m;
}

// Words of the demo tokenizer's vocabulary, words it splits into pieces, and words it cannot
// split (single characters outside its vocabulary).
const char* const LONG_TEXT_WORDS[] = {"the",   "model",     "reads",  "every",    "token", "of",   "a",
                                       "long",  "sentence",  "while",  "zyxwvut",  "quick", "brown", "fox",
                                       "jumps", "over",      "lazy",   "dog",      "42",    "and",  "then",
                                       "runs",  "far",       "away",   "Übergröße", "naïve", "x7",   "!"};

// The table has 28 words and the step 5 shares no factor with 28, so every run of 28 words uses
// the whole table once. Offset 1 visits 1, 6, 11, 16 and begins "model a quick lazy"; another
// offset starts elsewhere in the same cycle.
std::string long_text(std::size_t words, std::size_t offset) {
    std::string text;
    const std::size_t count = std::size(LONG_TEXT_WORDS);
    for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) text += ' ';
        text += LONG_TEXT_WORDS[(i * 5 + offset) % count];
    }
    return text;
}

// The text as a JSON string of at most `limit` bytes of content, cut at a character boundary.
std::string quoted_prefix(const std::string& text, std::size_t limit) {
    // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so end moves back: "Café" has 5 bytes, and a limit of 4 lands on 0xA9 and
    // becomes 3, leaving "Caf".
    std::size_t end = text.size() < limit ? text.size() : limit;
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    std::string out = "\"";
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    // The dots go after the closing quote, so they can't be taken for part of the text.
    if (end < text.size()) out += "...";
    return out;
}

const char* dtype_label(WriterDtype dtype) {
    switch (dtype) {
        case WriterDtype::F32: return "F32";
        case WriterDtype::F16: return "F16";
        case WriterDtype::BF16: return "BF16";
        case WriterDtype::F64: return "F64";
    }
    return "?";
}

}  // namespace

// The name is also what --model matches and the subdirectory the tool writes to, so names must
// stay distinct.
std::vector<GoldenModel> golden_models() {
    return {
        golden_model("gelu-f32", 3, "gelu", WriterDtype::F32, false, 101),
        golden_model("gelu-tanh-f32", 2, "geluapproximate", WriterDtype::F32, false, 202),
        golden_model("relu-f32", 2, "relu", WriterDtype::F32, false, 303),
        golden_model("gelu-f16", 2, "gelu", WriterDtype::F16, false, 404),
        golden_model("gelu-bf16-prefixed", 1, "gelu", WriterDtype::BF16, true, 505),
    };
}

// A text's position is the index printed on its line, so inserting one renumbers those after it.
// The accented text is split into adjacent literals because a hex escape takes every hex digit
// that follows: without the split, the letters c and d would be read into the escapes before them.
std::vector<std::string> golden_texts() {
    return {
        "",
        "hello",
        "Hello, world!",
        "The quick brown fox jumps over the lazy dog.",
        "Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9: \xC2\xBFqu\xC3\xA9 tal? \xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 and "
        "\xE4\xB8\xAD\xE6\x96\x87",
        "[CLS] tokens [SEP] inside [MASK] a text [UNK]",
        "3.14159 + 2.71828 = 5.85987; 100% of $42 (approx.)\tTabs\nand\r\nnewlines",
        long_text(20, 1),
        long_text(60, 2),
        long_text(150, 3),
        long_text(700, 4),  // far more than 512 tokens: truncated from the right
    };
}

std::vector<std::string> golden_header_lines() {
    return {
        "# Golden vectors: for each generated model and text, the token ids and the bit pattern of every",
        "# component of the unit vector the service returns. Regenerate with",
        "#   build/release/tools/golden_vectors > tests/fixtures/embed/golden_vectors.txt",
        "# A changed line is a changed output bit: every one must be explained in review.",
    };
}

std::string golden_vector_line(const float* values, std::size_t count) {
    std::string line = "vector";
    for (std::size_t i = 0; i < count; ++i) {
        // Exactly a space, 8 digits and the terminator.
        char hex[10];
        // Bits rather than decimals, so that no rounding hides a difference: 1.0f prints as
        // 3f800000, and -0.0f as 80000000 where +0.0f gives 00000000.
        std::snprintf(hex, sizeof hex, " %08x", std::bit_cast<std::uint32_t>(values[i]));
        line += hex;
    }
    return line;
}

Result<std::vector<std::string>, std::string> golden_model_lines(const GoldenModel& model,
                                                                 const std::string& directory, WorkerPool& pool,
                                                                 std::size_t max_tokens) {
    if (auto written = write_model_directory(directory, model.recipe); !written.ok())
        return fail("cannot write model " + model.name + ": " + written.error());
    auto loaded = load_model(directory);
    if (!loaded.ok()) return fail("cannot load model " + model.name + ": " + loaded.error().message);
    const std::vector<std::string> texts = golden_texts();
    // ids_of, views and kept grow together, one entry per kept text. The views point into texts,
    // which must therefore outlive the embed_texts call.
    std::vector<std::vector<std::uint32_t>> ids_of;
    std::vector<std::string_view> views;
    std::vector<std::size_t> kept;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        auto encoding = encode_text(loaded->tokenizer, texts[t], true);
        if (!encoding.ok()) return fail("cannot tokenize text " + std::to_string(t));
        if (encoding->ids.size() > max_tokens) continue;
        ids_of.push_back(encoding->ids);
        views.push_back(texts[t]);
        kept.push_back(t);
    }
    auto vectors = embed_texts(loaded.value(), views, pool);
    if (!vectors.ok()) return fail("cannot embed with model " + model.name + ": " + vectors.error().message);

    const ModelRecipe& r = model.recipe;
    std::vector<std::string> lines;
    lines.push_back("model " + model.name + " layers=" + std::to_string(r.layers) + " act=" + r.hidden_act +
                    " dtype=" + dtype_label(r.dtype) + " prefix=" + (r.bert_prefix ? "yes" : "no") +
                    " seed=" + std::to_string(r.seed));
    // k counts kept texts and indexes ids_of and the vectors; t is the index in golden_texts. If
    // only text 4 were left out, k = 4 would stand for t = 5, and the printed index would still
    // match the full fixture.
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t t = kept[k];
        const auto& ids = ids_of[k];
        std::string text_line = "text ";
        text_line += std::to_string(t);
        text_line += " tokens=";
        text_line += std::to_string(ids.size());
        text_line += ' ';
        text_line += quoted_prefix(texts[t], 60);
        lines.push_back(std::move(text_line));
        std::string id_line = "ids";
        for (std::uint32_t id : ids) {
            id_line += ' ';
            id_line += std::to_string(id);
        }
        lines.push_back(std::move(id_line));
        lines.push_back(golden_vector_line(vectors.value()[k].data(), EMBEDDING_DIM));
    }
    return lines;
}
