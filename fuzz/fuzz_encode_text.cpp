// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// encode_text on arbitrary bytes with a real vocabulary (the shared bge-small-en file when it is
// there, else a small built-in one) or with a small tokenizer whose added tokens use every flag,
// with or without special tokens: the first byte picks which, the rest is the text.
// Valid UTF-8 must encode (both tokenizers have their unknown token); invalid UTF-8 must fail
// cleanly. Every encoding must be consistent: members of one length, offsets inside the text,
// at most 512 ids under the service's settings; and encode_ids must give exactly its ids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "tokenizer/bert_stages.h"
#include "tokenizer/tokenizer.h"

namespace {

const char* const SMALL =
    R"({"version": "1.0", "added_tokens": [)"
    R"({"id": 0, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},)"
    R"({"id": 1, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},)"
    R"({"id": 9, "content": "<l>", "single_word": false, "lstrip": true, "rstrip": false, "normalized": false, "special": false},)"
    R"({"id": 9, "content": "<r>", "single_word": false, "lstrip": false, "rstrip": true, "normalized": false, "special": true},)"
    R"({"id": 9, "content": "ab", "single_word": true, "lstrip": true, "rstrip": true, "normalized": false, "special": false},)"
    R"({"id": 9, "content": "\u0130X", "single_word": false, "lstrip": false, "rstrip": false, "normalized": true, "special": false},)"
    R"({"id": 9, "content": "\u4E2D", "single_word": true, "lstrip": false, "rstrip": false, "normalized": true, "special": false}],)"
    R"( "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},)"
    R"( "pre_tokenizer": {"type": "BertPreTokenizer"},)"
    R"( "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 0]},)"
    R"( "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 12,)"
    R"(  "vocab": {"[CLS]": 0, "[SEP]": 1, "[UNK]": 2, "a": 3, "##a": 4, "b": 5, "##b": 6, "ab": 7, "\u00E9": 8, "##\u0307": 10}}})";

std::unique_ptr<TextTokenizer> make(std::string_view doc_or_path, bool is_path) {
    auto loaded = is_path ? load_tokenizer_file(std::string(doc_or_path)) : load_tokenizer_json(doc_or_path);
    if (!loaded) return nullptr;
    auto t = std::make_unique<TextTokenizer>(std::move(loaded.value()));
    clear_padding(*t);
    TruncationSettings s;
    s.max_length = 512;
    if (!set_truncation(*t, s)) return nullptr;
    return t;
}

void check(const TokenEncoding& e, std::size_t text_size, bool top) {
    const std::size_t n = e.ids.size();
    if (e.type_ids.size() != n || e.tokens.size() != n || e.word_indices.size() != n || e.offsets.size() != n ||
        e.special_tokens_mask.size() != n || e.attention_mask.size() != n || n > 512 || (!top && !e.overflow.empty())) {
        std::abort();
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (e.offsets[i].start > e.offsets[i].end || e.offsets[i].end > text_size) std::abort();
        if (e.attention_mask[i] != 1 || e.type_ids[i] != 0) std::abort();
    }
    for (const TokenEncoding& o : e.overflow) check(o, text_size, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<TextTokenizer> real = [] {
        auto t = make(EMBED_SOURCE_DIR "/../shared/fixtures/tokenizers/bge-small-en/tokenizer.json", true);
        return t ? std::move(t) : make(SMALL, false);
    }();
    static const std::unique_ptr<TextTokenizer> small = make(SMALL, false);
    if (!real || !small) std::abort();
    if (size == 0) return 0;
    const TextTokenizer& t = (data[0] & 1) != 0 ? *small : *real;
    const bool special = (data[0] & 2) == 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool valid = utf8::is_valid(text);
    auto e = encode_text(t, text, special);
    if (e.ok() != valid) std::abort();
    if (e) check(e.value(), text.size(), true);
    // The ids-only path agrees with the full encoding: same ids, or the same error.
    auto ids = encode_ids(t, text, special);
    if (ids.ok() != e.ok()) std::abort();
    if (ids ? ids.value() != e.value().ids : ids.error().message != e.error().message) std::abort();
    // So does the entry point for text already checked as UTF-8.
    if (const auto checked_text = utf8::ValidText::validated(text)) {
        auto checked = encode_ids(t, *checked_text, special);
        if (checked.ok() != ids.ok()) std::abort();
        if (checked ? checked.value() != ids.value() : checked.error().message != ids.error().message) std::abort();
    }
    // The word-at-a-time whitespace skip agrees with its byte-wise twin.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t start = 0; start <= text.size(); start += 1 + start / 8) {
        if (skip_dropped_spaces(bytes, start, text.size()) != skip_dropped_spaces_bytewise(bytes, start, text.size())) {
            std::abort();
        }
    }
    return 0;
}
