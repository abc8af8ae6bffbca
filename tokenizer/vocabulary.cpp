#include "tokenizer/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint32_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The 1 to 7 bytes at p as one word, without a variable-length copy: two overlapping 4-byte
// loads, or the first, middle and last byte. Together with the length (which the hash mixes
// in) the word determines the bytes.
std::uint64_t load_short(const char* p, std::size_t n) {
    if (n >= 4) return load32(p) | (static_cast<std::uint64_t>(load32(p + n - 4)) << 32);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

// Equality of n bytes; tokens are short, so up to 16 bytes are compared in two overlapping
// word loads instead of a call.
bool equal_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    }
    return n == 0 || load_short(a, n) == load_short(b, n);
}

}  // namespace

std::uint64_t hash_bytes(const char* data, std::size_t size) {
    // Eight bytes per round, each round mixed with a multiply and a shift (the finaliser
    // constants of splitmix64); tokens are short, so the tail round dominates.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xFF51AFD7ED558CCDULL);
    while (size >= 8) {
        h = (h ^ load64(data)) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        h = (h ^ load_short(data, size)) * 0x94D049BB133111EBULL;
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
            if (e.length - skip == key.size() && equal_bytes(arena_.data() + e.offset + skip, key.data(), key.size())) {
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
