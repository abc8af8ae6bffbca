// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Small tokenizer.json documents built in the tests.

#include <string>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer.h"

// Top-level members of a BERT-family file over a tiny vocabulary (ids in fixture.cpp), in
// document order: version, truncation, padding, added_tokens, normalizer, pre_tokenizer,
// post_processor, decoder, model.
using Members = std::vector<std::pair<std::string, std::string>>;
Members bert_members();
// Replaces (or appends) the member key.
Members& set_member(Members& members, const std::string& key, const std::string& value);
Members& drop_member(Members& members, const std::string& key);
std::string document(const Members& members);

// An added-token entry as JSON.
std::string added_token(unsigned id, const std::string& content, bool special, bool normalized = false,
                        bool single_word = false, bool lstrip = false, bool rstrip = false);

// The WordPiece model object with the fixture vocabulary plus extra entries ("text": id, ...).
std::string wordpiece_model(const std::string& extra_vocab = "");

// Loads a document; fails the test (and returns a tokenizer-less result) on error.
Result<TextTokenizer, TokenizerError> load(const Members& members);

// The service's settings: padding off, truncation at 512.
void apply_service_settings(TextTokenizer& tokenizer);

// The ids of encode_text; checks that encode_ids gives the same.
std::vector<std::uint32_t> ids_of(const TextTokenizer& tokenizer, const std::string& text, bool add_special = true);
