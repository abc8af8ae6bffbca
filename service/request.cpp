// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/request.h"

#include <new>

#include "common/json_reader.h"
#include "common/served_model.h"

namespace {

bool read_id(json::Reader& r, std::uint64_t& id) {
    json::Kind kind{};
    if (!r.peek(kind) || kind != json::Kind::NUMBER) return false;
    std::string_view text;
    return r.read_number(text) && json::to_u64(text, id);
}

bool read_op(json::Reader& r, std::string& op) {
    json::Kind kind{};
    if (!r.peek(kind) || kind != json::Kind::STRING) return false;
    bool lone = false;
    return r.read_string(op, &lone) && !lone;
}

// Texts beyond KEPT_TEXTS are checked (each must be a string of Unicode text) but not kept: a
// request with that many texts is over the embedding limit whatever they hold, and keeping them
// all would let a line of empty strings take 16 times its own size in string objects.
constexpr std::size_t KEPT_TEXTS = MAX_TEXTS + 1;

bool read_texts(json::Reader& r, Request& request) {
    json::Kind kind{};
    if (!r.peek(kind) || kind != json::Kind::ARRAY || !r.enter_array()) return false;
    std::vector<utf8::ValidText>& texts = request.texts;
    request.decoded.reserve(KEPT_TEXTS);
    while (r.next_item()) {
        if (!r.peek(kind) || kind != json::Kind::STRING) return false;
        bool lone = false;
        if (texts.size() < KEPT_TEXTS) {
            // Decoded into its place in `decoded`, whose block never moves (reserved above), so the
            // view of it stays valid; dropped again when the text needed no decoding.
            std::string& storage = request.decoded.emplace_back();
            utf8::ValidText text;
            if (!r.read_text(text, storage, lone) || lone) return false;
            if (storage.empty()) request.decoded.pop_back();
            texts.push_back(text);
        } else if (!r.check_string(&lone) || lone) {
            return false;
        }
    }
    return !r.failed();
}

bool parse_object_form(json::Reader& r, Request& request) {
    if (!r.enter_object()) return false;
    bool have_id = false;
    bool have_op = false;
    bool have_texts = false;
    std::string key;
    while (r.next_member(key)) {
        if (key == "id") {
            if (have_id || !read_id(r, request.id)) return false;
            have_id = true;
        } else if (key == "op") {
            if (have_op || !read_op(r, request.op)) return false;
            have_op = true;
        } else if (key == "texts") {
            if (have_texts || !read_texts(r, request)) return false;
            have_texts = true;
        } else if (!r.skip_value()) {
            return false;
        }
    }
    return !r.failed() && have_id && have_op;
}

bool parse_array_form(json::Reader& r, Request& request) {
    if (!r.enter_array()) return false;
    if (!r.next_item() || !read_id(r, request.id)) return false;
    if (!r.next_item() || !read_op(r, request.op)) return false;
    if (!r.next_item()) return !r.failed();  // [id, op]
    if (!read_texts(r, request)) return false;
    // Exactly three elements: the array must close here.
    return !r.next_item() && !r.failed();
}

std::optional<Request> parse_with(json::Reader& r) {
    try {
        json::Kind kind{};
        if (!r.peek(kind)) return std::nullopt;
        Request request;
        bool ok = false;
        if (kind == json::Kind::OBJECT) {
            ok = parse_object_form(r, request);
        } else if (kind == json::Kind::ARRAY) {
            ok = parse_array_form(r, request);
        }
        if (!ok || !r.finish()) return std::nullopt;
        return request;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
    json::Reader r(line);
    return parse_with(r);
}

std::optional<Request> parse_request(utf8::ValidText line) {
    json::Reader r(line);
    return parse_with(r);
}
