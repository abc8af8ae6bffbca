// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Greedy longest-match-first WordPiece in one left-to-right pass over a word: a byte trie of the
// vocabulary with a failure link and failure pops per node (the linear-time method of "Fast
// WordPiece Tokenization", Song et al., EMNLP 2021).
//
// Every key is a path from the root; the node of the continuation prefix ("##") is the root of
// the continuing pieces. For a node v whose path s is not a vocabulary entry, or cannot go on
// with the next byte of the word, the greedy search would emit the tokens pops(v) (the longest
// entries it finds in s, one after another) and then go on from fail(v), the node of the
// continuing piece it has already read; fail(v) is NONE when the search would end in the
// unknown token. An entry's node pops that entry and fails to the prefix node. Matching then
// reads each byte once and pops each token once.
//
// Keys are valid UTF-8 and so is the word, so a key matched from a character boundary ends on
// one: matching bytes gives the tokens that matching whole characters gives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tokenizer/vocabulary.h"

// One token of a word: offsets are bytes within the word; text is a view of the vocabulary.
struct WordToken {
    std::uint32_t id;
    std::string_view text;
    std::uint32_t start;
    std::uint32_t end;
};

class WordPieceTrie {
public:
    // Builds the trie of vocab's keys with the continuation prefix (non-empty). May throw
    // std::bad_alloc.
    WordPieceTrie(const Vocabulary& vocab, std::string_view continuation_prefix);

    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    // Appends the tokens of word to out; false, with out as it was, when the word becomes the
    // unknown token. vocab is the vocabulary the trie was built from. The word must not start
    // with the continuation prefix (the prefix node means a continuing piece, not the word's
    // first bytes).
    [[nodiscard]] bool tokenize(const Vocabulary& vocab, std::string_view word, std::vector<WordToken>& out) const;

private:
    std::uint32_t child(std::uint32_t node, unsigned char byte) const;

    // Nodes in breadth-first order, so the children of a node are consecutive: node u's are
    // [first_child_[u], first_child_[u + 1]), each with the byte of its edge in label_, which
    // ends in LABEL_PADDING zero bytes (child() reads the labels sixteen at a time). pops of
    // node u are pool_[pops_begin_[u], pops_end_[u]).
    static constexpr std::size_t LABEL_PADDING = 16;
    std::vector<std::uint32_t> first_child_;
    std::vector<unsigned char> label_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> pops_begin_;
    std::vector<std::uint32_t> pops_end_;
    std::vector<std::uint32_t> pool_;
    // Children of the root and of the prefix node, by byte (NONE: no edge).
    std::uint32_t root_next_[256];
    std::uint32_t prefix_next_[256];
    std::uint32_t prefix_node_ = 0;
    std::uint32_t prefix_length_ = 0;
};

// A WordPieceTrie built on first use, once, by whichever thread asks first. Building costs
// about 13 bytes of fresh memory per trie node (65,000 nodes for a 30,522-entry English
// vocabulary, 300,000 for 119,547 multilingual entries), which is paid only by a tokenizer that
// meets a long word outside its vocabulary.
class LazyWordPieceTrie {
public:
    // May throw std::bad_alloc (then a later call tries again).
    const WordPieceTrie& get(const Vocabulary& vocab, std::string_view continuation_prefix) const {
        std::call_once(once_, [&] { trie_ = std::make_unique<WordPieceTrie>(vocab, continuation_prefix); });
        return *trie_;
    }

private:
    mutable std::once_flag once_;
    mutable std::unique_ptr<WordPieceTrie> trie_;
};
