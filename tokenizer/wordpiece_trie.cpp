// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/wordpiece_trie.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <bit>
#include <iterator>

WordPieceTrie::WordPieceTrie(const Vocabulary& vocab, std::string_view continuation_prefix)
    : prefix_length_(static_cast<std::uint32_t>(continuation_prefix.size())) {
    // The keys in byte order, the prefix among them (as a key of no entry) so that its node
    // exists. The empty key and the prefix itself are never a token here: a word is not empty
    // and a continuing piece is never the prefix alone.
    struct Key {
        std::string_view text;
        std::uint32_t entry;
    };
    std::vector<Key> keys;
    keys.reserve(vocab.size() + 1);
    vocab.for_each_entry([&](std::uint32_t e) {
        const std::string_view text = vocab.text(e);
        if (!text.empty() && text != continuation_prefix) keys.push_back(Key{text, e});
    });
    keys.push_back(Key{continuation_prefix, NONE});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.text < b.text; });

    // Level by level: the nodes of depth d are the distinct d-byte prefixes, in byte order, so
    // numbering them in that order, after those of depth d - 1, is a breadth-first order in
    // which each node's children are consecutive. at[k] is key k's node at the current depth.
    std::vector<std::uint32_t> parent{NONE};
    std::vector<std::uint32_t> token{NONE};
    label_.push_back(0);
    std::vector<std::uint32_t> active(keys.size());
    for (std::uint32_t k = 0; k < keys.size(); ++k) active[k] = k;
    std::vector<std::uint32_t> at(keys.size(), 0);
    for (std::size_t depth = 1; !active.empty(); ++depth) {
        std::size_t kept = 0;
        std::uint32_t last_parent = NONE;
        unsigned char last_byte = 0;
        for (const std::uint32_t k : active) {
            if (keys[k].text.size() < depth) continue;
            const auto byte = static_cast<unsigned char>(keys[k].text[depth - 1]);
            // Keys with the same prefix of this depth are consecutive: one node for each run.
            if (at[k] != last_parent || byte != last_byte) {
                parent.push_back(at[k]);
                token.push_back(NONE);
                label_.push_back(byte);
                last_parent = at[k];
                last_byte = byte;
            }
            at[k] = static_cast<std::uint32_t>(parent.size() - 1);
            if (keys[k].text.size() == depth) token[at[k]] = keys[k].entry;
            active[kept++] = k;
        }
        active.resize(kept);
    }
    const auto nodes = static_cast<std::uint32_t>(parent.size());
    label_.resize(nodes + LABEL_PADDING, 0);

    first_child_.assign(nodes + 1, 0);
    for (std::uint32_t v = 1; v < nodes; ++v) ++first_child_[parent[v] + 1];
    first_child_[0] = 1;
    for (std::uint32_t u = 1; u <= nodes; ++u) first_child_[u] += first_child_[u - 1];
    // first_child_[u] now counts the children of nodes before u, plus one for the root: with
    // breadth-first numbering that is where u's children begin.
    std::fill(std::begin(root_next_), std::end(root_next_), NONE);
    for (std::uint32_t v = first_child_[0]; v < first_child_[1]; ++v) root_next_[label_[v]] = v;
    prefix_node_ = 0;
    for (const char c : continuation_prefix) prefix_node_ = child(prefix_node_, static_cast<unsigned char>(c));
    std::fill(std::begin(prefix_next_), std::end(prefix_next_), NONE);
    for (std::uint32_t v = first_child_[prefix_node_]; v < first_child_[prefix_node_ + 1]; ++v) {
        prefix_next_[label_[v]] = v;
    }

    // Failure links and pops. A node needs those of its parent and of the nodes on its parent's
    // failure chain. Those chains run inside the prefix node's subtree, where each link leads
    // to a shorter path (a pop consumes at least one byte of the piece); so that subtree comes
    // first, breadth-first, then the other nodes breadth-first.
    std::vector<std::uint8_t> continuing(nodes, 0);
    continuing[prefix_node_] = 1;
    for (std::uint32_t v = prefix_node_ + 1; v < nodes; ++v) continuing[v] = continuing[parent[v]];
    std::vector<std::uint32_t> order;
    order.reserve(nodes);
    for (const std::uint8_t pass : {std::uint8_t{1}, std::uint8_t{0}}) {
        for (std::uint32_t v = 1; v < nodes; ++v) {
            if (continuing[v] == pass) order.push_back(v);
        }
    }
    fail_.assign(nodes, NONE);
    pops_begin_.assign(nodes, 0);
    pops_end_.assign(nodes, 0);
    for (const std::uint32_t v : order) {
        pops_begin_[v] = static_cast<std::uint32_t>(pool_.size());
        if (v == prefix_node_) continue;
        if (token[v] != NONE) {
            pool_.push_back(token[v]);
            fail_[v] = prefix_node_;
        } else {
            const std::uint32_t u = parent[v];
            const unsigned char byte = label_[v];
            for (std::uint32_t i = pops_begin_[u]; i < pops_end_[u]; ++i) pool_.push_back(pool_[i]);
            std::uint32_t z = fail_[u];
            while (z != NONE && child(z, byte) == NONE) {
                for (std::uint32_t i = pops_begin_[z]; i < pops_end_[z]; ++i) pool_.push_back(pool_[i]);
                z = fail_[z];
            }
            if (z == NONE) {
                pool_.resize(pops_begin_[v]);  // the unknown token: no pops needed
            } else {
                fail_[v] = child(z, byte);
            }
        }
        pops_end_[v] = static_cast<std::uint32_t>(pool_.size());
    }
    pool_.shrink_to_fit();
}

namespace {

// Bit i set when labels[i] == byte, for the sixteen bytes at labels: SSE2's byte comparison and
// mask on x86-64; on aarch64 NEON's comparison narrowed to four bits a byte (shrn), so a
// match's lane is its bit index divided by four; a plain loop elsewhere.
#if defined(__x86_64__)
constexpr unsigned BITS_PER_LABEL = 1;
std::uint64_t matches16(const unsigned char* labels, unsigned char byte) {
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
    const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, wanted)));
}
#elif defined(__aarch64__)
constexpr unsigned BITS_PER_LABEL = 4;
std::uint64_t matches16(const unsigned char* labels, unsigned char byte) {
    const uint8x16_t equal = vceqq_u8(vld1q_u8(labels), vdupq_n_u8(byte));
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(equal), 4)), 0);
}
#else
constexpr unsigned BITS_PER_LABEL = 1;
std::uint64_t matches16(const unsigned char* labels, unsigned char byte) {
    std::uint64_t hits = 0;
    for (unsigned i = 0; i < 16; ++i) hits |= static_cast<std::uint64_t>(labels[i] == byte) << i;
    return hits;
}
#endif

}  // namespace

std::uint32_t WordPieceTrie::child(std::uint32_t node, unsigned char byte) const {
    const std::uint32_t first = first_child_[node];
    const std::uint32_t last = first_child_[node + 1];
    // The labels of a node's children are distinct: compared sixteen at a time, at most one
    // matches. Loads past the last child read the next nodes' labels or the padding at the end
    // of label_, and their lanes are masked off.
    for (std::uint32_t v = first; v < last; v += 16) {
        std::uint64_t hits = matches16(label_.data() + v, byte);
        if (last - v < 16) hits &= (std::uint64_t{1} << ((last - v) * BITS_PER_LABEL)) - 1u;
        if (hits != 0) return v + static_cast<std::uint32_t>(std::countr_zero(hits)) / BITS_PER_LABEL;
    }
    return NONE;
}

bool WordPieceTrie::tokenize(const Vocabulary& vocab, std::string_view word, std::vector<WordToken>& out) const {
    const std::size_t first_token = out.size();
    std::uint32_t start = 0;  // where the next popped token starts in the word
    const auto pop = [&](std::uint32_t node) {
        for (std::uint32_t i = pops_begin_[node]; i < pops_end_[node]; ++i) {
            const std::uint32_t entry = pool_[i];
            const std::string_view text = vocab.text(entry);
            // The first token is a whole key; the others are continuing pieces.
            const auto length = static_cast<std::uint32_t>(text.size()) - (start == 0 ? 0 : prefix_length_);
            out.push_back(WordToken{vocab.id(entry), text, start, start + length});
            start += length;
        }
    };
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < word.size();) {
        const auto byte = static_cast<unsigned char>(word[i]);
        const std::uint32_t next = node == 0 ? root_next_[byte] : node == prefix_node_ ? prefix_next_[byte] : child(node, byte);
        if (next != NONE) {
            node = next;
            ++i;
            continue;
        }
        if (fail_[node] == NONE || node == 0) {
            out.resize(first_token);
            return false;
        }
        pop(node);
        node = fail_[node];
    }
    while (node != prefix_node_) {
        if (fail_[node] == NONE) {
            out.resize(first_token);
            return false;
        }
        pop(node);
        node = fail_[node];
    }
    return true;
}
