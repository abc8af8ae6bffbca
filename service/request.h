// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Request: one input line of the protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

// The texts are views: of their bytes in the line when they hold no escape, else of their
// decoded copies in `decoded`. A Request is valid while its line is, and may be moved (its
// vectors' blocks move with it) but not copied.
struct Request {
    Request() = default;
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::uint64_t id = 0;
    std::string op;
    // Empty when absent. Of a longer list only the first MAX_TEXTS + 1 are kept: enough for the
    // embedding to refuse the request as over its limit.
    std::vector<utf8::ValidText> texts;
    // The texts that held escapes, decoded; reserved up front, so never moved while views of
    // them exist.
    std::vector<std::string> decoded;
};

// Parses one line (without its terminator). Accepted forms: an object with "id" (an unsigned
// 64-bit integer written with digits only), "op" (a string) and optionally "texts" (an array of
// strings), each at most once, other keys with any well-formed value ignored; or an array
// [id, op] / [id, op, texts]. Strings in "op" and "texts" must be Unicode text (no escape may
// leave a surrogate unpaired). Whitespace may surround every token; nothing else may follow the
// value. Every failure is the same: nullopt. The texts are views into `line` (see Request).
std::optional<Request> parse_request(std::string_view line);
// The same for a line already checked as UTF-8 (the request loop checks every line before it
// parses it): its bytes are not checked again.
std::optional<Request> parse_request(utf8::ValidText line);
