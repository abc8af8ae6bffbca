#pragma once
// The WordPiece vocabulary: token text to id, in one open-addressing hash table over a single
// text arena, plus a second table of the entries that start with the continuation prefix keyed
// by the text after that prefix, so that a continuing piece is looked up without building
// "##" + piece.

#include <cstddef>
#include <cstdint>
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
    std::uint32_t lookup(const std::vector<Slot>& table, std::string_view key, std::size_t skip) const;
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

// Hash of a byte string, shared by the vocabulary and its tests.
std::uint64_t hash_bytes(const char* data, std::size_t size);
