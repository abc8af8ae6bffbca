// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/vocabulary.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>

namespace {

constexpr std::size_t SLOT_BYTES = 8;

std::size_t align_to_slot(std::size_t offset) { return (offset + SLOT_BYTES - 1) / SLOT_BYTES * SLOT_BYTES; }

}  // namespace

Vocabulary::Vocabulary() {
    std::fill(std::begin(ascii_), std::end(ascii_), NONE);
    std::fill(std::begin(ascii_continuation_), std::end(ascii_continuation_), NONE);
}

// Load factor at most 1/2.
std::size_t Vocabulary::table_capacity(std::size_t entries) {
    std::size_t capacity = 16;
    while (capacity < entries * 2) capacity *= 2;
    return capacity;
}

void Vocabulary::reserve(std::size_t entries, std::size_t key_bytes) {
    if (entries > NONE || key_bytes > NONE) return;  // more than entries' offsets can name
    const std::size_t slots = table_capacity(entries);
    try {
        block_.reserve(align_to_slot(entries * RECORD_HEADER + key_bytes) + 2 * slots * SLOT_BYTES);
    } catch (const std::bad_alloc&) {
        // Only a hint: the block then grows as the entries come.
    }
}

void Vocabulary::insert(std::string_view key, std::uint32_t id) {
    // Every record must end below NONE, so that each entry and entry + 1 fit 32 bits.
    if (block_.size() + RECORD_HEADER + key.size() >= NONE) throw std::length_error("vocabulary too large");
    char header[RECORD_HEADER];
    const auto length = static_cast<std::uint32_t>(key.size());
    std::memcpy(header, &id, 4);
    std::memcpy(header + 4, &length, 4);
    block_.insert(block_.end(), header, header + RECORD_HEADER);
    block_.insert(block_.end(), key.begin(), key.end());
    ++inserted_;
    longest_key_ = std::max(longest_key_, key.size());
}

std::uint32_t Vocabulary::place(const Table& table, std::uint32_t entry, std::size_t skip, std::uint64_t h) {
    char* slots = block_.data() + table.offset;
    const std::size_t mask = table.capacity - 1;
    const std::string_view key = text(entry).substr(skip);
    const auto high = static_cast<std::uint32_t>(h >> 32);
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    for (;;) {
        const std::uint32_t entry_plus_one = vocabulary_bytes::load32(slots + slot * SLOT_BYTES);
        if (entry_plus_one == 0) break;
        if (vocabulary_bytes::load32(slots + slot * SLOT_BYTES + 4) == high) {
            const std::string_view stored = text(entry_plus_one - 1).substr(skip);
            if (stored == key) return entry_plus_one - 1;
        }
        slot = (slot + 1) & mask;
    }
    const std::uint32_t filled[2] = {entry + 1, high};
    std::memcpy(slots + slot * SLOT_BYTES, filled, SLOT_BYTES);
    return NONE;
}

void Vocabulary::finish(std::string_view continuation_prefix) {
    prefix_length_ = continuation_prefix.size();
    records_end_ = block_.size();
    const auto continues = [&](std::uint32_t e) { return text(e).substr(0, prefix_length_) == continuation_prefix; };
    std::size_t continuing = 0;
    for (std::uint32_t e = 0; e < records_end_; e = next_entry(e)) if (continues(e)) ++continuing;
    table_ = Table{align_to_slot(records_end_), table_capacity(inserted_)};
    continuation_table_ = Table{table_.offset + table_.capacity * SLOT_BYTES, table_capacity(continuing)};
    // Zero bytes are empty slots.
    block_.resize(continuation_table_.offset + continuation_table_.capacity * SLOT_BYTES);

    // Entries in the order they came: a key given again gives its id to the first entry of that
    // key, and its own record stays out of the tables. The tables outgrow the cache (3 MiB for
    // 119,547 entries) and each entry's slots are misses of their own, so the entries are hashed
    // AHEAD places early and their slots fetched meanwhile.
    constexpr std::uint32_t AHEAD = 16;
    struct Hashed {
        std::uint32_t entry;
        bool continuing;
        std::uint64_t hash;               // of the whole key
        std::uint64_t continuation_hash;  // of the key after the prefix, when continuing
    };
    Hashed ring[AHEAD];
    const auto hash_and_fetch = [&](std::uint32_t e, Hashed& h) {
        const std::string_view key = text(e);
        h.entry = e;
        h.hash = hash_bytes(key.data(), key.size());
        __builtin_prefetch(block_.data() + table_.offset + (h.hash & (table_.capacity - 1)) * SLOT_BYTES);
        h.continuing = continues(e);
        if (h.continuing) {
            h.continuation_hash = hash_bytes(key.data() + prefix_length_, key.size() - prefix_length_);
            const std::size_t slot = h.continuation_hash & (continuation_table_.capacity - 1);
            __builtin_prefetch(block_.data() + continuation_table_.offset + slot * SLOT_BYTES);
        }
    };
    std::uint32_t ahead = 0;  // next entry to hash
    std::size_t hashed = 0;
    for (; hashed < AHEAD && ahead < records_end_; ++hashed, ahead = next_entry(ahead)) hash_and_fetch(ahead, ring[hashed]);
    distinct_ = 0;
    longest_continuation_ = 0;
    for (std::size_t k = 0; k < inserted_; ++k) {
        const Hashed h = ring[k % AHEAD];
        if (ahead < records_end_) {
            hash_and_fetch(ahead, ring[k % AHEAD]);
            ahead = next_entry(ahead);
        }
        const std::uint32_t first = place(table_, h.entry, 0, h.hash);
        if (first != NONE) {
            std::memcpy(block_.data() + first, block_.data() + h.entry, 4);
            continue;
        }
        ++distinct_;
        if (h.continuing) {
            (void)place(continuation_table_, h.entry, prefix_length_, h.continuation_hash);
            longest_continuation_ = std::max(longest_continuation_, text(h.entry).size() - prefix_length_);
        }
    }
    for (unsigned c = 0; c < 128; ++c) {
        const char key[1] = {static_cast<char>(c)};
        ascii_[c] = lookup(table_, std::string_view(key, 1), 0);
        ascii_continuation_[c] = lookup(continuation_table_, std::string_view(key, 1), prefix_length_);
    }
}
