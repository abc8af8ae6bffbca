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

std::uint32_t Vocabulary::place(const Table& table, std::uint32_t entry, std::size_t skip) {
    char* slots = block_.data() + table.offset;
    const std::size_t mask = table.capacity - 1;
    const std::string_view key = text(entry).substr(skip);
    const std::uint64_t h = hash_bytes(key.data(), key.size());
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
    // key, and its own record stays out of the tables.
    // The tables outgrow the cache (3 MiB for 119,547 entries) and each entry's slots are
    // misses of their own: the slots of the entry AHEAD places on are fetched meanwhile.
    constexpr int AHEAD = 16;
    const auto fetch_slots = [&](std::uint32_t e) {
        const auto fetch = [&](const Table& table, std::string_view key) {
            const std::size_t slot = static_cast<std::size_t>(hash_bytes(key.data(), key.size())) & (table.capacity - 1);
            __builtin_prefetch(block_.data() + table.offset + slot * SLOT_BYTES, 1);
        };
        fetch(table_, text(e));
        if (continues(e)) fetch(continuation_table_, text(e).substr(prefix_length_));
    };
    std::uint32_t ahead = 0;
    for (int k = 0; k < AHEAD && ahead < records_end_; ++k, ahead = next_entry(ahead)) fetch_slots(ahead);
    distinct_ = 0;
    longest_continuation_ = 0;
    for (std::uint32_t e = 0; e < records_end_; e = next_entry(e)) {
        if (ahead < records_end_) {
            fetch_slots(ahead);
            ahead = next_entry(ahead);
        }
        const std::uint32_t first = place(table_, e, 0);
        if (first != NONE) {
            std::memcpy(block_.data() + first, block_.data() + e, 4);
            continue;
        }
        ++distinct_;
        if (continues(e)) {
            (void)place(continuation_table_, e, prefix_length_);
            longest_continuation_ = std::max(longest_continuation_, text(e).size() - prefix_length_);
        }
    }
    for (unsigned c = 0; c < 128; ++c) {
        const char key[1] = {static_cast<char>(c)};
        ascii_[c] = lookup(table_, std::string_view(key, 1), 0);
        ascii_continuation_[c] = lookup(continuation_table_, std::string_view(key, 1), prefix_length_);
    }
}
