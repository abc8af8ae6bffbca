// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The inside of a TextTokenizer: the stages read from the file, the added-token table and the
// settings. Built by the file reader (tokenizer_file.cpp), read by the encoder (encode.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/added_tokens.h"
#include "tokenizer/bert_stages.h"
#include "tokenizer/tokenizer.h"

// A stage type this tokenizer reads but cannot run keeps its tag name; encoding with it fails.
struct NormalizerStage {
    enum class Type { BERT, SEQUENCE, UNSUPPORTED };
    Type type = Type::BERT;
    std::string tag;
    BertNormalizerSettings bert;
    std::vector<NormalizerStage> members;  // SEQUENCE
};

struct SplitterStage {
    enum class Type { BERT, SEQUENCE, UNSUPPORTED };
    Type type = Type::BERT;
    std::string tag;
    std::vector<SplitterStage> members;  // SEQUENCE
};

struct ModelStage {
    enum class Type { WORDPIECE, UNSUPPORTED };
    Type type = Type::WORDPIECE;
    std::string tag;
    WordPieceModel wordpiece;
};

struct DecoderStage {
    enum class Type { WORDPIECE, OTHER };
    Type type = Type::OTHER;
    std::string tag;
    std::string prefix;  // WORDPIECE
    bool cleanup = false;
};

struct SpecialTokenGroup {
    std::string id;
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;  // same length as ids
};

struct TemplateItem {
    bool is_sequence = false;  // true: {"Sequence": ...}; false: {"SpecialToken": ...}
    bool sequence_b = false;   // Sequence: "B" rather than "A"
    std::string special_name;  // SpecialToken: the key in special_tokens
    std::uint32_t type_id = 0;
};

struct PostProcessorStage {
    enum class Type { ROBERTA, BERT, BYTE_LEVEL, TEMPLATE, SEQUENCE };
    Type type = Type::BERT;
    // BERT and ROBERTA: [text, id] of the separator and classification tokens.
    std::string sep_text;
    std::uint32_t sep_id = 0;
    std::string cls_text;
    std::uint32_t cls_id = 0;
    bool trim_offsets = false;      // ROBERTA
    bool add_prefix_space = false;  // ROBERTA
    // TEMPLATE
    std::vector<TemplateItem> single;
    std::vector<TemplateItem> pair;
    std::vector<std::pair<std::string, SpecialTokenGroup>> special_tokens;  // one per name, last wins
    std::size_t single_reserve = 0;
    std::size_t pair_reserve = 0;
    std::vector<PostProcessorStage> members;  // SEQUENCE

    // Ids added to a single sequence.
    std::size_t reserve() const;
    const SpecialTokenGroup* find_group(const std::string& name) const;
};

struct PaddingSettings {
    bool fixed = false;  // false: "BatchLongest"
    std::uint64_t fixed_length = 0;
    bool left = false;
    std::optional<std::uint64_t> pad_to_multiple_of;
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
    std::string pad_token;
};

struct TokenizerState {
    std::optional<NormalizerStage> normalizer;
    std::optional<SplitterStage> pre_tokenizer;
    ModelStage model;
    std::optional<PostProcessorStage> post_processor;
    std::optional<DecoderStage> decoder;  // read and kept; encoding never uses it
    std::optional<TruncationSettings> truncation;
    std::optional<PaddingSettings> padding;
    ExtraTokenTable added;
    // Empty when every stage can run; otherwise why encoding fails.
    std::string unsupported;
};

// Runs a normaliser stage on a piece (used by encoding and, at load, for the patterns of the
// normalized match set). Only for stages without UNSUPPORTED members.
void run_normalizer(const NormalizerStage& stage, std::string_view in, const std::uint32_t* in_origin,
                    std::uint32_t base, NormalizedText& out);
