// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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
