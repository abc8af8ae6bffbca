// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/tokenizer.h"

#include "tokenizer/tokenizer_state.h"

// Defines the TextTokenizer members that need TokenizerState to be a complete type, so that the
// unique_ptr can move and destroy it, together with two helpers of the post-processor stages. The
// lookups go straight through state_, so a moved-from tokenizer, whose pointer is null, must not
// be queried.
TextTokenizer::TextTokenizer(std::unique_ptr<TokenizerState> state) : state_(std::move(state)) {}
TextTokenizer::TextTokenizer(TextTokenizer&&) noexcept = default;
TextTokenizer& TextTokenizer::operator=(TextTokenizer&&) noexcept = default;
TextTokenizer::~TextTokenizer() = default;

std::optional<std::uint32_t> TextTokenizer::token_to_id(std::string_view token) const {
    const auto& added = state_->added.content_to_id;
    if (auto it = added.find(std::string(token)); it != added.end()) return it->second;
    if (state_->model.type != ModelStage::Type::WORDPIECE) return std::nullopt;
    const Vocabulary& vocab = state_->model.wordpiece.vocab;
    const std::uint32_t e = vocab.find(token);
    if (e == Vocabulary::NONE) return std::nullopt;
    return vocab.id(e);
}

std::size_t TextTokenizer::vocab_size() const {
    if (state_->model.type != ModelStage::Type::WORDPIECE) return 0;
    return state_->model.wordpiece.vocab.size();
}

std::size_t PostProcessorStage::reserve() const {
    switch (type) {
        case Type::ROBERTA:
        case Type::BERT: return 2;
        case Type::BYTE_LEVEL: return 0;
        case Type::TEMPLATE: return single_reserve;
        // Nested stages are summed: a Sequence of a BERT stage and a template with single_reserve
        // 3 gives 2 + 3 = 5.
        case Type::SEQUENCE: {
            std::size_t sum = 0;
            for (const PostProcessorStage& m : members) sum += m.reserve();
            return sum;
        }
    }
    return 0;
}

// The pointer leads into special_tokens and becomes invalid when that list is changed.
const SpecialTokenGroup* PostProcessorStage::find_group(const std::string& name) const {
    for (const auto& [key, group] : special_tokens) {
        if (key == name) return &group;
    }
    return nullptr;
}
