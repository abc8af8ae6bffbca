// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/load_model.h"

#include <new>
#include <optional>

#include "common/page_memory.h"
#include "common/served_model.h"
#include "model/model_config.h"
#include "model/encoder_binding.h"
#include "tokenizer/tokenizer.h"

namespace {

// The directory's bytes, then "/" unless the directory is empty or already ends in "/", then the
// file name. An empty directory names files in the working directory.
std::string join_path(const std::string& directory, const char* name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Padding off, truncation at MAX_TOKENS (512) tokens (special tokens included) from the right, no stride.
constexpr TruncationSettings SERVICE_TRUNCATION{MAX_TOKENS, 0, TruncationStrategy::LONGEST_FIRST, TruncationDirection::RIGHT};

ServiceError wrapped(std::string description) { return ServiceError::wrapping(description, description); }

Result<LoadedModel, ServiceError> load(const std::string& directory) {
    auto config = read_model_config(join_path(directory, "config.json"));
    if (!config.ok()) return fail(wrapped(config.error().message));
    // Tested before any other file is opened.
    if (auto accepted = accept_model_config(config.value()); !accepted.ok()) return fail(std::move(accepted).error());

    auto tokenizer = load_tokenizer_file(join_path(directory, "tokenizer.json"));
    if (!tokenizer.ok()) return fail(ServiceError::fixed("Could not load tokenizer"));

    auto encoder = load_text_encoder(join_path(directory, "model.safetensors"), config.value());
    if (!encoder.ok()) return fail(wrapped(encoder.error().describe()));

    clear_padding(tokenizer.value());
    if (!set_truncation(tokenizer.value(), SERVICE_TRUNCATION).ok()) {
        return fail(ServiceError::fixed("Invalid tokenizer truncation"));
    }
    return LoadedModel{std::move(tokenizer).value(), std::move(encoder).value()};
}

}  // namespace

Result<LoadedModel, ServiceError> load_model(const std::string& directory) {
    auto loaded = out_of_memory_is_an_error([&] { return load(directory); }, [] { return wrapped("out of memory"); });
    // Whatever the outcome, what the load freed goes back to the system: the small blocks of a
    // large weights header (a million entries are some 80 MB of them) would otherwise stay
    // resident under the few that live on, after a failure and after a success alike.
    page_memory::trim_heap();
    return loaded;
}
