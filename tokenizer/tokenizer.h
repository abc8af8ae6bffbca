// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The tokenizer subsystem's public interface: a TextTokenizer read from a tokenizer.json file,
// the two adjustments the model loader makes after loading, and the encoding of one text.
// Errors are values (TokenizerError); nothing here throws, prints or starts threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"

struct TokenizerError {
    std::string message;  // e.g. "Model missing.", "missing field `vocab` at line 3 column 5"
};

enum class TruncationStrategy { LONGEST_FIRST, ONLY_FIRST, ONLY_SECOND };
enum class TruncationDirection { LEFT, RIGHT };

struct TruncationSettings {
    std::uint64_t max_length = 0;
    std::uint64_t stride = 0;
    TruncationStrategy strategy = TruncationStrategy::LONGEST_FIRST;
    TruncationDirection direction = TruncationDirection::RIGHT;
};

// Byte positions [start, end) in the input text.
struct TokenOffsets {
    std::size_t start = 0;
    std::size_t end = 0;
};

// One text's tokens: parallel sequences of one common length, plus the truncated-off windows.
// Token texts are views of strings owned by the TextTokenizer that produced the encoding; they
// stay valid while that tokenizer lives.
struct TokenEncoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::string_view> tokens;
    std::vector<std::optional<std::uint32_t>> word_indices;
    std::vector<TokenOffsets> offsets;
    std::vector<std::uint8_t> special_tokens_mask;
    std::vector<std::uint8_t> attention_mask;
    std::vector<TokenEncoding> overflow;

    // The per-token members above, in order. Whatever treats them alike (reserving, copying
    // ranges, cutting, pushing a token) goes through this, so a new member is declared above and
    // listed here, and nothing else changes but what gives its values.
    auto columns() { return std::tie(ids, type_ids, tokens, word_indices, offsets, special_tokens_mask, attention_mask); }
    auto columns() const {
        return std::tie(ids, type_ids, tokens, word_indices, offsets, special_tokens_mask, attention_mask);
    }
};

struct TokenizerState;  // defined inside the subsystem

class TextTokenizer {
public:
    explicit TextTokenizer(std::unique_ptr<TokenizerState> state);
    TextTokenizer(TextTokenizer&&) noexcept;
    TextTokenizer& operator=(TextTokenizer&&) noexcept;
    ~TextTokenizer();

    // Id of a token text: the added-token table first, then the vocabulary.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    // Number of distinct vocabulary entries (added tokens not counted).
    std::size_t vocab_size() const;

    TokenizerState& state() { return *state_; }
    const TokenizerState& state() const { return *state_; }

private:
    std::unique_ptr<TokenizerState> state_;
};

// Reads, checks and builds a tokenizer from a tokenizer.json file. path is raw bytes.
[[nodiscard]] Result<TextTokenizer, TokenizerError> load_tokenizer_file(const std::string& path);
// The same from the file's contents (used by load_tokenizer_file, tests and fuzzing).
[[nodiscard]] Result<TextTokenizer, TokenizerError> load_tokenizer_json(std::string_view document);

// Replaces the truncation settings (nullopt removes truncation). Fails, keeping the previous
// settings, when the stride is not below the effective maximum length.
[[nodiscard]] Status<TokenizerError> set_truncation(TextTokenizer& tokenizer,
                                                    const std::optional<TruncationSettings>& settings);
// Removes the padding settings.
void clear_padding(TextTokenizer& tokenizer);

// Encodes one UTF-8 text. Read-only on the tokenizer; safe to call from several threads at once.
[[nodiscard]] Result<TokenEncoding, TokenizerError> encode_text(const TextTokenizer& tokenizer, std::string_view text,
                                                                bool add_special_tokens);

// The ids of encode_text(tokenizer, text, add_special_tokens), or its error, without the other
// members and without the overflow. Where truncation keeps the first tokens and no word can fail
// (the unknown token is in the vocabulary), the text is tokenised only as far as those tokens
// reach. Its working memory stays a small multiple of the text's bytes; what it returns holds
// only the ids. Read-only on the tokenizer; safe to call from several threads at once.
[[nodiscard]] Result<std::vector<std::uint32_t>, TokenizerError> encode_ids(const TextTokenizer& tokenizer,
                                                                            std::string_view text,
                                                                            bool add_special_tokens);
// The same for a text known to be valid UTF-8: its bytes are not checked again.
[[nodiscard]] Result<std::vector<std::uint32_t>, TokenizerError> encode_ids(const TextTokenizer& tokenizer,
                                                                            utf8::ValidText text,
                                                                            bool add_special_tokens);
