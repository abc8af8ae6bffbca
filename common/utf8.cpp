// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/utf8.h"

#include "common/swar.h"

namespace utf8 {

std::size_t first_invalid(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: test 32 bytes at a time, then eight.
        while (i + 32 <= n) {
            const std::uint64_t any = swar::load(s + i) | swar::load(s + i + 8) | swar::load(s + i + 16) |
                                      swar::load(s + i + 24);
            if (any & swar::HIGH) break;
            i += 32;
        }
        while (i + 8 <= n && (swar::load(s + i) & swar::HIGH) == 0) i += 8;
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

}  // namespace utf8
