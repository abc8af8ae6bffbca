// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The WordPiece vocabulary: token text to id, in one block of memory that holds the entries one
// after another (each its id, its length and its text) and, after them, two open-addressing
// hash tables: one of every entry, and one of the entries that start with the continuation
// prefix keyed by the text after that prefix, so that a continuing piece is looked up without
// building "##" + piece.
//
// Loading a 119,547-entry vocabulary is mostly fresh memory (page_memory::
// FRESH_PAGE_TOUCH_MICROSECONDS per 4 KiB page touched first) and cache misses. So the entries
// are written once, in order, into memory reserved for them up front (WorkingAllocator: a block
// of 2 MiB or more is a mapping of its own, advised for huge pages, and what is reserved but
// never written costs nothing), and the tables are built once, at their final size, with one probe per entry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokenizer/working_allocator.h"

class Vocabulary {
public:
    Vocabulary();
    // Room for up to `entries` entries whose keys hold up to `key_bytes` bytes in all, and for
    // the tables over them, so that building never moves the block. A hint: inserting more
    // still works. Only before the first insert.
    void reserve(std::size_t entries, std::size_t key_bytes);
    // Adds an entry; a key given again keeps its last id (in finish). Only during building.
    // Throws std::bad_alloc or std::length_error.
    void insert(std::string_view key, std::uint32_t id);
    // Builds the tables, the continuation table for prefix. Call once after the last insert.
    // Throws std::bad_alloc or std::length_error.
    void finish(std::string_view continuation_prefix);

    // An entry is named by the offset of its record in the block.
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    // Entry of key, or NONE.
    std::uint32_t find(std::string_view key) const {
        if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) return ascii_[static_cast<unsigned char>(key[0])];
        return lookup(table_, key, 0);
    }
    // Entry of continuation_prefix + piece, or NONE.
    std::uint32_t find_continuation(std::string_view piece) const {
        if (piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80) {
            return ascii_continuation_[static_cast<unsigned char>(piece[0])];
        }
        return lookup(continuation_table_, piece, prefix_length_);
    }
    std::uint32_t id(std::uint32_t entry) const;
    // The entry's full text; a view into the vocabulary's own storage.
    std::string_view text(std::uint32_t entry) const;
    // Number of distinct keys (after finish).
    std::size_t size() const { return distinct_; }
    // Calls visit(entry) for every distinct key's entry, in the order the keys first came (after
    // finish).
    template <typename Visit>
    void for_each_entry(Visit visit) const;
    // Longest key in bytes, and longest continuation key without the prefix: no longer candidate
    // can match.
    std::size_t longest_key() const { return longest_key_; }
    std::size_t longest_continuation() const { return longest_continuation_; }

private:
    // A record: id (4 bytes), key length (4 bytes), key bytes; unaligned, read with memcpy.
    static constexpr std::size_t RECORD_HEADER = 8;
    // A table of `capacity` slots (a power of two) at `offset` in the block. A slot (8 bytes,
    // aligned) holds the entry + 1 (0: empty) and the upper half of the key's hash, compared
    // before the key's bytes.
    struct Table {
        std::size_t offset = 0;
        std::size_t capacity = 0;
    };
    static std::size_t table_capacity(std::size_t entries);
    inline std::uint32_t lookup(const Table& table, std::string_view key, std::size_t skip) const;
    // Places entry in table, unless an entry with the same key (after skip bytes) is there:
    // then returns that entry, else NONE. h is hash_bytes of the key after skip bytes.
    std::uint32_t place(const Table& table, std::uint32_t entry, std::size_t skip, std::uint64_t h);
    std::uint32_t next_entry(std::uint32_t entry) const {
        return entry + static_cast<std::uint32_t>(RECORD_HEADER + text(entry).size());
    }

    std::vector<char, WorkingAllocator<char>> block_;
    std::size_t records_end_ = 0;
    std::size_t inserted_ = 0;
    std::size_t distinct_ = 0;
    Table table_;
    Table continuation_table_;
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

inline std::uint32_t Vocabulary::id(std::uint32_t entry) const {
    return vocabulary_bytes::load32(block_.data() + entry);
}

inline std::string_view Vocabulary::text(std::uint32_t entry) const {
    const char* record = block_.data() + entry;
    return std::string_view(record + RECORD_HEADER, vocabulary_bytes::load32(record + 4));
}

template <typename Visit>
void Vocabulary::for_each_entry(Visit visit) const {
    // A key given again has a record of its own, which the table does not name.
    for (std::uint32_t e = 0; e < records_end_; e = next_entry(e)) {
        if (find(text(e)) == e) visit(e);
    }
}

// Inline: it runs once or more for every word of a text.
inline std::uint32_t Vocabulary::lookup(const Table& table, std::string_view key, std::size_t skip) const {
    if (table.capacity == 0) return NONE;
    const char* slots = block_.data() + table.offset;
    const std::size_t mask = table.capacity - 1;
    const std::uint64_t h = hash_bytes(key.data(), key.size());
    const auto high = static_cast<std::uint32_t>(h >> 32);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (;;) {
        const std::uint32_t entry_plus_one = vocabulary_bytes::load32(slots + slot * 8);
        if (entry_plus_one == 0) return NONE;
        if (vocabulary_bytes::load32(slots + slot * 8 + 4) == high) {
            const std::string_view stored = text(entry_plus_one - 1);
            if (stored.size() - skip == key.size() &&
                vocabulary_bytes::equal_bytes(stored.data() + skip, key.data(), key.size())) {
                return entry_plus_one - 1;
            }
        }
        slot = (slot + 1) & mask;
    }
}
