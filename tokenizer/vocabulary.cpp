#include "tokenizer/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

std::uint64_t hash_bytes(const char* data, std::size_t size) {
    // Eight bytes per round, each round mixed with a multiply and a shift (the finaliser
    // constants of splitmix64); tokens are short, so the tail round dominates.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xFF51AFD7ED558CCDULL);
    while (size >= 8) {
        std::uint64_t w;
        std::memcpy(&w, data, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, data, size);
        h = (h ^ w) * 0x94D049BB133111EBULL;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

std::uint32_t Vocabulary::lookup(const std::vector<Slot>& table, std::string_view key, std::size_t skip) const {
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
                (key.empty() || std::memcmp(arena_.data() + e.offset + skip, key.data(), key.size()) == 0)) {
                return s.entry_plus_one - 1;
            }
        }
        slot = (slot + 1) & mask;
    }
}

void Vocabulary::place(std::vector<Slot>& table, std::uint32_t entry, std::size_t skip) {
    const std::size_t mask = table.size() - 1;
    const Entry& e = entries_[entry];
    const std::uint64_t h = hash_bytes(arena_.data() + e.offset + skip, e.length - skip);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    while (table[slot].entry_plus_one != 0) slot = (slot + 1) & mask;
    table[slot] = Slot{entry + 1, static_cast<std::uint32_t>(h >> 32)};
}

void Vocabulary::grow() {
    std::size_t capacity = table_.empty() ? 64 : table_.size() * 2;
    table_.assign(capacity, Slot{0, 0});
    for (std::uint32_t i = 0; i < entries_.size(); ++i) place(table_, i, 0);
}

Vocabulary::Vocabulary() {
    std::fill(std::begin(ascii_), std::end(ascii_), NONE);
    std::fill(std::begin(ascii_continuation_), std::end(ascii_continuation_), NONE);
}

void Vocabulary::insert(std::string_view key, std::uint32_t id) {
    const std::uint32_t found = lookup(table_, key, 0);
    if (found != NONE) {
        entries_[found].id = id;
        return;
    }
    // Load factor at most 1/2.
    if ((entries_.size() + 1) * 2 > table_.size()) grow();
    entries_.push_back(Entry{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), id});
    arena_.append(key);
    place(table_, static_cast<std::uint32_t>(entries_.size() - 1), 0);
    if (key.size() > longest_key_) longest_key_ = key.size();
}

void Vocabulary::finish(std::string_view continuation_prefix) {
    prefix_length_ = continuation_prefix.size();
    for (unsigned c = 0; c < 128; ++c) {
        const char key[1] = {static_cast<char>(c)};
        ascii_[c] = lookup(table_, std::string_view(key, 1), 0);
    }
    std::size_t count = 0;
    for (const Entry& e : entries_) {
        if (e.length >= prefix_length_ &&
            std::string_view(arena_).substr(e.offset, prefix_length_) == continuation_prefix) {
            ++count;
        }
    }
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    continuation_table_.assign(capacity, Slot{0, 0});
    longest_continuation_ = 0;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.length >= prefix_length_ &&
            std::string_view(arena_).substr(e.offset, prefix_length_) == continuation_prefix) {
            place(continuation_table_, i, prefix_length_);
            if (e.length - prefix_length_ > longest_continuation_) longest_continuation_ = e.length - prefix_length_;
        }
    }
    for (unsigned c = 0; c < 128; ++c) {
        const char key[1] = {static_cast<char>(c)};
        ascii_continuation_[c] = lookup(continuation_table_, std::string_view(key, 1), prefix_length_);
    }
}
