// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The WordPiece vocabulary: token text to id, in one open-addressing hash table over a single
// text arena, plus a second table of the entries that start with the continuation prefix keyed
// by the text after that prefix, so that a continuing piece is looked up without building
// "##" + piece.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class Vocabulary {
public:
    Vocabulary();
    // Adds an entry; a key given again keeps its last id. Only during building.
    void insert(std::string_view key, std::uint32_t id);
    // Builds the continuation table for prefix. Call once after the last insert.
    void finish(std::string_view continuation_prefix);

    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    // Entry index of key, or NONE.
    std::uint32_t find(std::string_view key) const {
        if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) return ascii_[static_cast<unsigned char>(key[0])];
        return lookup(table_, key, 0);
    }
    // Entry index of continuation_prefix + piece, or NONE.
    std::uint32_t find_continuation(std::string_view piece) const {
        if (piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80) {
            return ascii_continuation_[static_cast<unsigned char>(piece[0])];
        }
        return lookup(continuation_table_, piece, prefix_length_);
    }
    std::uint32_t id(std::uint32_t entry) const { return entries_[entry].id; }
    // The entry's full text; a view into the vocabulary's own storage.
    std::string_view text(std::uint32_t entry) const {
        return std::string_view(arena_).substr(entries_[entry].offset, entries_[entry].length);
    }
    // Number of distinct keys.
    std::size_t size() const { return entries_.size(); }
    // Longest key in bytes, and longest continuation key without the prefix: no longer candidate
    // can match.
    std::size_t longest_key() const { return longest_key_; }
    std::size_t longest_continuation() const { return longest_continuation_; }

private:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t id;
    };
    // A slot holds entry index + 1 (0: empty) and the upper half of the key's hash, compared
    // before the key's bytes. The capacity is a power of two.
    struct Slot {
        std::uint32_t entry_plus_one;
        std::uint32_t hash_high;
    };
    inline std::uint32_t lookup(const std::vector<Slot>& table, std::string_view key, std::size_t skip) const;
    void place(std::vector<Slot>& table, std::uint32_t entry, std::size_t skip);
    void grow();

    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<Slot> table_;
    std::vector<Slot> continuation_table_;
    // Entries of one ASCII character (punctuation, letters, digits: many words are one), looked
    // up without hashing; filled by finish().
    std::uint32_t ascii_[128];
    std::uint32_t ascii_continuation_[128];
    std::size_t prefix_length_ = 0;
    std::size_t longest_key_ = 0;
    std::size_t longest_continuation_ = 0;
};

namespace vocabulary_bytes {

inline std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint32_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The 1 to 7 bytes at p as one word, without a variable-length copy: two overlapping 4-byte
// loads, or the first, middle and last byte. Together with the length (which the hash mixes
// in) the word determines the bytes.
inline std::uint64_t load_short(const char* p, std::size_t n) {
    if (n >= 4) return load32(p) | (static_cast<std::uint64_t>(load32(p + n - 4)) << 32);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

// Equality of n bytes; tokens are short, so up to 16 bytes are compared in two overlapping
// word loads instead of a call.
inline bool equal_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    }
    return n == 0 || load_short(a, n) == load_short(b, n);
}

}  // namespace vocabulary_bytes

// Hash of a byte string. Eight bytes per round, each round mixed with a multiply and a shift
// (the finaliser constants of splitmix64); tokens are short, so the tail round dominates.
inline std::uint64_t hash_bytes(const char* data, std::size_t size) {
    using vocabulary_bytes::load64;
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xFF51AFD7ED558CCDULL);
    while (size >= 8) {
        h = (h ^ load64(data)) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        h = (h ^ vocabulary_bytes::load_short(data, size)) * 0x94D049BB133111EBULL;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

// Inline: it runs once or more for every word of a text.
inline std::uint32_t Vocabulary::lookup(const std::vector<Slot>& table, std::string_view key, std::size_t skip) const {
    if (table.empty()) return NONE;
    const std::size_t mask = table.size() - 1;
    const std::uint64_t h = hash_bytes(key.data(), key.size());
    const auto high = static_cast<std::uint32_t>(h >> 32);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (;;) {
        const Slot s = table[slot];
        if (s.entry_plus_one == 0) return NONE;
        if (s.hash_high == high) {
            const Entry& e = entries_[s.entry_plus_one - 1];
            if (e.length - skip == key.size() &&
                vocabulary_bytes::equal_bytes(arena_.data() + e.offset + skip, key.data(), key.size())) {
                return s.entry_plus_one - 1;
            }
        }
        slot = (slot + 1) & mask;
    }
}
