// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// JsonValue: the value model of a response. Objects keep their keys unique and in ascending
// byte order (unsigned byte-by-byte, a prefix before its extensions), whatever the order of
// insertion; inserting a present key replaces its value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct JsonValue;

class JsonObject {
public:
    void set(std::string key, JsonValue value);
    const std::vector<std::pair<std::string, JsonValue>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, JsonValue>> entries_;  // sorted by key
};

using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    // Signed integers hold negative values only; non-negative integers are unsigned.
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> value;

    JsonValue() : value(nullptr) {}
    JsonValue(std::nullptr_t) : value(nullptr) {}
    JsonValue(bool b) : value(b) {}
    JsonValue(std::uint64_t u) : value(u) {}
    JsonValue(std::int64_t i) {
        if (i < 0) {
            value = i;
        } else {
            value = static_cast<std::uint64_t>(i);
        }
    }
    JsonValue(double d) : value(d) {}
    JsonValue(std::string s) : value(std::move(s)) {}
    JsonValue(const char* s) : value(std::string(s)) {}
    JsonValue(JsonArray a) : value(std::move(a)) {}
    JsonValue(JsonObject o) : value(std::move(o)) {}
};

using Response = JsonObject;

inline void JsonObject::set(std::string key, JsonValue value) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    auto it = entries_.begin();
    while (it != entries_.end() && it->first < key) ++it;
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        entries_.emplace(it, std::move(key), std::move(value));
    }
}
