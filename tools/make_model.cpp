// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// make_model: writes a deterministic synthetic model directory (config.json, tokenizer.json,
// model.safetensors) in the bge-small-en-v1.5 shape unless told otherwise.
//
//   make_model --out DIR [--layers N] [--dtype F32|F16|BF16|F64] [--bert-prefix]
//              [--extra-tensors] [--seed N] [--tokenizer FILE] [--vocab-size N] [--weight-std X]

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "tools/model_writer.h"

namespace {

// Turns the command line into a ModelRecipe and hands it to write_model_directory. Options are
// applied in order, so a repeated one takes its last value, and nothing is written until all of
// them have been accepted. The exit status is 2 for a bad command line, 1 when reading the
// tokenizer or writing the model fails, and 0 otherwise.
int usage() {
    std::fprintf(stderr,
                 "usage: make_model --out DIR [--layers N] [--dtype F32|F16|BF16|F64] [--bert-prefix]\n"
                 "                  [--extra-tensors] [--seed N] [--tokenizer FILE] [--vocab-size N]\n"
                 "                  [--weight-std X]   (standard deviation of the weights, default 0.02)\n"
                 "Without --tokenizer a small BERT-style tokenizer.json is written; the vocabulary size\n"
                 "defaults to the tokenizer's largest id + 1.\n");
    return 2;
}

// Accepts only a whole decimal number that fits 64 bits. from_chars takes no sign or leading space
// and reports overflow in ec; the test on ptr refuses "12x", where parsing stops at the x.
bool parse_u64(const char* text, std::uint64_t& out) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end && ptr != text;
}

}  // namespace

int main(int argc, char** argv) {
    ModelRecipe recipe;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Steps i past the value so that the loop doesn't read it as an option. It must run before
        // value is used, since value is null after the last argument; the || in the callers keeps
        // parse_u64 from seeing that null.
        auto need_value = [&]() {
            if (value == nullptr) return false;
            ++i;
            return true;
        };
        if (arg == "--out") {
            if (!need_value()) return usage();
            out = value;
        } else if (arg == "--layers") {
            if (!need_value() || !parse_u64(value, recipe.layers)) return usage();
        } else if (arg == "--seed") {
            if (!need_value() || !parse_u64(value, recipe.seed)) return usage();
        } else if (arg == "--weight-std") {
            if (!need_value()) return usage();
            char* end = nullptr;
            const double std_dev = std::strtod(value, &end);
            // end == value means no number was read, and a leftover character means trailing text.
            // The negated comparisons also refuse NaN, which fails both, and the upper bound
            // refuses infinity.
            if (end == value || *end != '\0' || !(std_dev > 0.0) || !(std_dev < 1e3)) return usage();
            recipe.weight_std = static_cast<float>(std_dev);
        } else if (arg == "--vocab-size") {
            if (!need_value() || !parse_u64(value, recipe.vocab_size)) return usage();
        } else if (arg == "--dtype") {
            if (!need_value()) return usage();
            // The match is exact, so "f32" gets the usage text.
            const std::string_view d = value;
            if (d == "F32") {
                recipe.dtype = WriterDtype::F32;
            } else if (d == "F16") {
                recipe.dtype = WriterDtype::F16;
            } else if (d == "BF16") {
                recipe.dtype = WriterDtype::BF16;
            } else if (d == "F64") {
                recipe.dtype = WriterDtype::F64;
            } else {
                return usage();
            }
        } else if (arg == "--bert-prefix") {
            recipe.bert_prefix = true;
        } else if (arg == "--extra-tensors") {
            recipe.extra_tensors = true;
        } else if (arg == "--tokenizer") {
            if (!need_value()) return usage();
            // The file is read while options are still being parsed, so an unreadable one ends the
            // run before later options are looked at.
            auto bytes = read_whole_file(value);
            if (!bytes.ok()) {
                std::fprintf(stderr, "make_model: %s: %s\n", value, bytes.error().message.c_str());
                return 1;
            }
            recipe.tokenizer_json = std::move(bytes).value();
        } else {
            return usage();
        }
    }
    // Catches both a missing --out and an empty one.
    if (out.empty()) return usage();
    if (auto written = write_model_directory(out, recipe); !written.ok()) {
        std::fprintf(stderr, "make_model: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
