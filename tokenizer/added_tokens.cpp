// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/added_tokens.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "tokenizer/unicode_tables.h"

// Builds a byte trie of token patterns and searches a text for them. Patterns are added to a
// growable trie, which finish() flattens into sorted edge runs; searches read only the flattened
// form, so patterns added after it stay invisible. The scanner alternates between jumping to a
// byte that can open a pattern and walking the trie there, then applies the matched entry's word
// and whitespace rules. Two positions carry over between its calls: where to search next and where
// the last accepted match ended.
void MatchSet::add(std::string_view pattern, std::uint32_t id) {
    if (pattern.empty()) return;
    if (build_.empty()) build_.emplace_back();
    std::uint32_t node = 0;
    for (char ch : pattern) {
        const auto b = static_cast<unsigned char>(ch);
        // Zero can mean "no child yet" because node 0 is the root, which is never a child.
        std::uint32_t next = 0;
        for (const auto& [byte, target] : build_[node].children) {
            if (byte == b) next = target;
        }
        if (next == 0) {
            next = static_cast<std::uint32_t>(build_.size());
            // build_ is indexed afresh here because growing it on the next line may move every
            // node.
            build_[node].children.emplace_back(b, next);
            build_.emplace_back();
        }
        node = next;
    }
    if (build_[node].token < 0) build_[node].token = id;
}

void MatchSet::finish() {
    nodes_.clear();
    edges_.clear();
    std::fill(std::begin(root_next_), std::end(root_next_), 0u);
    // Must be read before build_ is released below; a second call would find build_ empty and
    // leave the set empty.
    empty_ = build_.empty();
    if (empty_) return;
    // Node indices are kept; each node's edges become one sorted run of edges_.
    nodes_.resize(build_.size());
    for (std::size_t i = 0; i < build_.size(); ++i) {
        auto& children = build_[i].children;
        std::sort(children.begin(), children.end());
        nodes_[i].first_edge = static_cast<std::uint32_t>(edges_.size());
        nodes_[i].edge_count = static_cast<std::uint32_t>(children.size());
        nodes_[i].token = build_[i].token;
        for (const auto& [byte, target] : children) edges_.push_back(Edge{byte, target});
    }
    // Stored one up so that 0 means no edge: with "ab" added first, 'a' leads to node 1 and is
    // stored as 2.
    for (const auto& [byte, target] : build_[0].children) root_next_[byte] = target + 1;
    build_.clear();
    build_.shrink_to_fit();
}

MatchSet::Match MatchSet::longest_at(std::string_view text, std::size_t pos) const {
    Match best;
    if (empty_ || pos >= text.size()) return best;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t node = root_next_[s[pos]];
    if (node == 0) return best;
    --node;
    std::size_t i = pos + 1;
    for (;;) {
        const Node& n = nodes_[node];
        // Remembers the last pattern completed while the walk goes on. With "ab" and "abcd" in the
        // set, "abcx" records length 2, passes 'c' and stops at 'x', giving 2.
        if (n.token >= 0) {
            best.length = i - pos;
            best.id = static_cast<std::uint32_t>(n.token);
        }
        if (i >= text.size() || n.edge_count == 0) break;
        const Edge* first = edges_.data() + n.first_edge;
        const Edge* last = first + n.edge_count;
        const Edge* e = std::lower_bound(first, last, s[i], [](const Edge& x, unsigned char b) { return x.byte < b; });
        if (e == last || e->byte != s[i]) break;
        node = e->target;
        ++i;
    }
    return best;
}

std::size_t MatchSet::next_candidate(std::string_view text, std::size_t pos) const {
    if (empty_) return text.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (nodes_[0].edge_count == 1) {
        // One possible first byte (e.g. "[" of "[CLS]", "[SEP]", ...): memchr.
        if (pos >= n) return n;
        const void* hit = std::memchr(s + pos, edges_[nodes_[0].first_edge].byte, n - pos);
        return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s) : n;
    }
    while (pos < n && root_next_[s[pos]] == 0) ++pos;
    return pos;
}

namespace {

bool has_flag(char32_t cp, std::uint16_t flag) { return (unicode::char_flags(cp) & flag) != 0; }

}  // namespace

bool AddedTokenScanner::next(AddedTokenMatch& match) {
    if (set_.empty()) return false;
    const std::size_t n = text_.size();
    for (;;) {
        pos_ = set_.next_candidate(text_, pos_);
        if (pos_ >= n) return false;
        const MatchSet::Match m = set_.longest_at(text_, pos_);
        if (m.length == 0) {
            ++pos_;
            continue;
        }
        std::size_t start = pos_;
        std::size_t end = pos_ + m.length;
        // Set before the checks below, so a dropped match is skipped whole and no shorter pattern
        // at the same start is tried.
        pos_ = end;
        const auto found = table_.id_to_entry.find(m.id);
        if (found == table_.id_to_entry.end()) continue;  // every pattern's id is registered
        const ExtraTokenEntry& entry = found->second;
        std::size_t len = 0;
        // Tested on the bare match, before widening moves start and end away from the neighbouring
        // characters.
        if (entry.single_word) {
            const bool glued_before =
                start > 0 && has_flag(utf8::decode(text_, utf8::previous_start(text_, start), len),
                                      unicode::WORD);
            const bool glued_after = end < n && has_flag(utf8::decode(text_, end, len), unicode::WORD);
            if (glued_before || glued_after) continue;
        }
        if (entry.lstrip) {
            // Stops at the previous match's end so that matches never overlap. With both strip
            // flags on "[X]", "a [X] [X]" gives [1, 6) and [6, 9): the middle space already
            // belongs to the first.
            while (start > previous_end_) {
                const std::size_t p = utf8::previous_start(text_, start);
                if (p < previous_end_ || !has_flag(utf8::decode(text_, p, len), unicode::WHITESPACE)) break;
                start = p;
            }
        }
        if (entry.rstrip) {
            while (end < n && has_flag(utf8::decode(text_, end, len), unicode::WHITESPACE)) end += len;
        }
        match = AddedTokenMatch{start, end, m.id};
        // Changes only on acceptance, so whitespace after a dropped match can still be taken by a
        // later lstrip.
        previous_end_ = end;
        pos_ = end;
        return true;
    }
}

void find_added_tokens(const MatchSet& set, const ExtraTokenTable& table, std::string_view text,
                       AddedTokenMatches& out) {
    AddedTokenScanner scanner(set, table, text);
    AddedTokenMatch m;
    while (scanner.next(m)) out.push_back(m);
}
