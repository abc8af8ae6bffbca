// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Added tokens: the entries of the file's "added_tokens", the table that registration builds,
// and the search of a match set in a text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/working_allocator.h"

struct ExtraTokenEntry {
    std::uint32_t id = 0;  // the id the file expects; the token's id comes from registration
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

// A set of patterns (byte strings) searched in a text: at each position the longest pattern
// starting there. A byte trie with sorted edges; the root's edges are a direct 256-entry table.
class MatchSet {
public:
    // Adds a pattern for a token id; of equal patterns the first added is kept. Empty patterns
    // are ignored.
    void add(std::string_view pattern, std::uint32_t id);
    // Flattens the trie for searching; call once after the last add.
    void finish();
    bool empty() const { return empty_; }

    struct Match {
        std::size_t length = 0;  // 0: no pattern starts here
        std::uint32_t id = 0;
    };
    // Longest pattern that starts at text[pos].
    Match longest_at(std::string_view text, std::size_t pos) const;
    // Position of the first byte at or after pos that can start a pattern, or text.size().
    std::size_t next_candidate(std::string_view text, std::size_t pos) const;

private:
    struct BuildNode {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::int64_t token = -1;
    };
    struct Node {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::int64_t token = -1;
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t target;
    };
    std::vector<BuildNode> build_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::uint32_t root_next_[256] = {};  // node index + 1, 0: no edge
    bool empty_ = true;
};

// Registration result (built at load; read-only afterwards).
struct ExtraTokenTable {
    std::unordered_map<std::string, std::uint32_t> content_to_id;
    std::unordered_map<std::uint32_t, ExtraTokenEntry> id_to_entry;  // the entry last registered under the id
    std::vector<ExtraTokenEntry> specials;                           // registration order
    std::vector<ExtraTokenEntry> non_specials;                       // registration order
    MatchSet raw_set;         // "normalized" false: patterns are the contents
    MatchSet normalized_set;  // "normalized" true: patterns are the normalised contents
};

// One accepted match of a search: [start, end) in the searched text, after lstrip and rstrip.
struct AddedTokenMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t id = 0;
};

// Finds the added tokens of set in text, left to right, without overlap: the match that starts
// first wins, of those starting together the longest. A "single_word" match glued to a word
// character is dropped (its text stays with the surrounding text); "lstrip" and "rstrip" widen an
// accepted match over the whitespace beside it. next() gives the accepted matches one by one,
// in order, so that a caller that stops early does not search the rest of the text.
class AddedTokenScanner {
public:
    AddedTokenScanner(const MatchSet& set, const ExtraTokenTable& table, std::string_view text)
        : set_(set), table_(table), text_(text) {}
    // The next accepted match; false when there is none.
    bool next(AddedTokenMatch& match);

private:
    const MatchSet& set_;
    const ExtraTokenTable& table_;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t previous_end_ = 0;
};

// All the matches of an AddedTokenScanner, appended to out in order.
using AddedTokenMatches = std::vector<AddedTokenMatch, WorkingAllocator<AddedTokenMatch>>;
void find_added_tokens(const MatchSet& set, const ExtraTokenTable& table, std::string_view text,
                       AddedTokenMatches& out);
