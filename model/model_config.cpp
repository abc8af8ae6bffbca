// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/model_config.h"

#include <cstddef>
#include <new>

#include "common/file_io.h"
#include "common/json_reader.h"

namespace {

enum class FieldKind { UNSIGNED, NUMBER, ACTIVATION, POSITION_TYPE, BOOLEAN, NUMBER_OR_NULL, STRING_OR_NULL };

struct FieldRule {
    const char* name;
    FieldKind kind;
    bool required;
};

// In the order of the sixteen-value array form.
constexpr std::size_t FIELD_COUNT = 16;
constexpr FieldRule FIELDS[FIELD_COUNT] = {
    {"vocab_size", FieldKind::UNSIGNED, true},
    {"hidden_size", FieldKind::UNSIGNED, true},
    {"num_hidden_layers", FieldKind::UNSIGNED, true},
    {"num_attention_heads", FieldKind::UNSIGNED, true},
    {"intermediate_size", FieldKind::UNSIGNED, true},
    {"hidden_act", FieldKind::ACTIVATION, true},
    {"hidden_dropout_prob", FieldKind::NUMBER, true},
    {"max_position_embeddings", FieldKind::UNSIGNED, true},
    {"type_vocab_size", FieldKind::UNSIGNED, true},
    {"initializer_range", FieldKind::NUMBER, true},
    {"layer_norm_eps", FieldKind::NUMBER, true},
    {"pad_token_id", FieldKind::UNSIGNED, true},
    {"position_embedding_type", FieldKind::POSITION_TYPE, false},
    {"use_cache", FieldKind::BOOLEAN, false},
    {"classifier_dropout", FieldKind::NUMBER_OR_NULL, false},
    {"model_type", FieldKind::STRING_OR_NULL, false},
};

std::string quoted(const char* name) { return std::string("`") + name + "`"; }

// The value read for one field, before it is stored.
struct FieldValue {
    std::uint64_t u = 0;
    double f = 0.0;
    bool b = false;
    bool is_null = false;
    Activation act = Activation::GELU_ERF;
    std::string s;
};

// Reads the value of field `index` at the reader's position. On a wrong value records an error
// at the value's first byte and returns false.
bool read_field_value(json::Reader& r, const FieldRule& rule, FieldValue& v) {
    json::Kind kind{};
    if (!r.peek(kind)) return false;
    const std::size_t at = r.offset();
    const bool nullable = rule.kind == FieldKind::NUMBER_OR_NULL || rule.kind == FieldKind::STRING_OR_NULL;
    if (kind == json::Kind::NUL && nullable) {
        v.is_null = true;
        return r.read_null();
    }
    switch (rule.kind) {
        case FieldKind::UNSIGNED: {
            if (kind != json::Kind::NUMBER) return r.fail_at(at, "invalid type for " + quoted(rule.name) + ": expected u64");
            std::string_view text;
            if (!r.read_number(text)) return false;
            if (!json::to_u64(text, v.u)) {
                return r.fail_at(at, "invalid value for " + quoted(rule.name) + ": expected u64, found " +
                                         std::string(text));
            }
            return true;
        }
        case FieldKind::NUMBER:
        case FieldKind::NUMBER_OR_NULL: {
            if (kind != json::Kind::NUMBER) return r.fail_at(at, "invalid type for " + quoted(rule.name) + ": expected f64");
            std::string_view text;
            if (!r.read_number(text)) return false;
            if (!json::to_f64(text, v.f)) return r.fail_at(at, "number out of range for " + quoted(rule.name));
            return true;
        }
        case FieldKind::ACTIVATION:
        case FieldKind::POSITION_TYPE:
        case FieldKind::STRING_OR_NULL: {
            if (kind != json::Kind::STRING) {
                return r.fail_at(at, "invalid type for " + quoted(rule.name) + ": expected a string");
            }
            if (!r.read_string(v.s)) return false;
            if (rule.kind == FieldKind::ACTIVATION) {
                if (v.s == "gelu") {
                    v.act = Activation::GELU_ERF;
                } else if (v.s == "geluapproximate") {
                    v.act = Activation::GELU_TANH;
                } else if (v.s == "relu") {
                    v.act = Activation::RELU;
                } else {
                    return r.fail_at(at, "unknown variant for " + quoted(rule.name) +
                                             ", expected one of `gelu`, `geluapproximate`, `relu`");
                }
            } else if (rule.kind == FieldKind::POSITION_TYPE && v.s != "absolute") {
                return r.fail_at(at, "unknown variant for " + quoted(rule.name) + ", expected `absolute`");
            }
            return true;
        }
        case FieldKind::BOOLEAN:
            if (kind != json::Kind::BOOLEAN) {
                return r.fail_at(at, "invalid type for " + quoted(rule.name) + ": expected a boolean");
            }
            return r.read_bool(v.b);
    }
    return false;
}

void store_field(ModelConfig& c, std::size_t index, FieldValue&& v) {
    switch (index) {
        case 0: c.vocab_size = v.u; break;
        case 1: c.hidden_size = v.u; break;
        case 2: c.num_hidden_layers = v.u; break;
        case 3: c.num_attention_heads = v.u; break;
        case 4: c.intermediate_size = v.u; break;
        case 5: c.hidden_act = v.act; break;
        case 6: c.hidden_dropout_prob = v.f; break;
        case 7: c.max_position_embeddings = v.u; break;
        case 8: c.type_vocab_size = v.u; break;
        case 9: c.initializer_range = v.f; break;
        case 10: c.layer_norm_eps = v.f; break;
        case 11: c.pad_token_id = v.u; break;
        case 12: break;  // "absolute", the only value
        case 13: c.use_cache = v.b; break;
        case 14: c.classifier_dropout = v.is_null ? std::nullopt : std::optional<double>(v.f); break;
        case 15: c.model_type = v.is_null ? std::nullopt : std::optional<std::string>(std::move(v.s)); break;
        default: break;
    }
}

bool parse_object_form(json::Reader& r, ModelConfig& c) {
    if (!r.enter_object()) return false;
    bool seen[FIELD_COUNT] = {};
    std::string key;
    for (;;) {
        const std::size_t key_at = r.offset();
        if (!r.next_member(key)) break;
        std::size_t index = FIELD_COUNT;
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
            if (key == FIELDS[i].name) {
                index = i;
                break;
            }
        }
        if (index == FIELD_COUNT) {
            if (!r.skip_value()) return false;
            continue;
        }
        if (seen[index]) return r.fail_at(key_at, "duplicate field " + quoted(FIELDS[index].name));
        seen[index] = true;
        FieldValue v;
        if (!read_field_value(r, FIELDS[index], v)) return false;
        store_field(c, index, std::move(v));
    }
    if (r.failed()) return false;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        if (FIELDS[i].required && !seen[i]) return r.fail_at(r.offset(), "missing field " + quoted(FIELDS[i].name));
    }
    return true;
}

bool parse_array_form(json::Reader& r, ModelConfig& c) {
    if (!r.enter_array()) return false;
    std::size_t count = 0;
    while (r.next_item()) {
        if (count == FIELD_COUNT) {
            return r.fail_at(r.offset(), "invalid length, expected an array of " + std::to_string(FIELD_COUNT) + " values");
        }
        FieldValue v;
        if (!read_field_value(r, FIELDS[count], v)) return false;
        store_field(c, count, std::move(v));
        ++count;
    }
    if (r.failed()) return false;
    if (count != FIELD_COUNT) {
        return r.fail_at(r.offset(), "invalid length " + std::to_string(count) + ", expected an array of " +
                                         std::to_string(FIELD_COUNT) + " values");
    }
    return true;
}

}  // namespace

Result<ModelConfig, ConfigError> parse_model_config(std::string_view document) {
    try {
        json::Reader r(document);
        ModelConfig config;
        json::Kind kind{};
        bool ok = r.peek(kind);
        if (ok) {
            if (kind == json::Kind::OBJECT) {
                ok = parse_object_form(r, config);
            } else if (kind == json::Kind::ARRAY) {
                ok = parse_array_form(r, config);
            } else {
                ok = r.fail_at(r.offset(), "invalid type: expected a configuration object");
            }
        }
        if (ok) ok = r.finish();
        if (!ok) return fail(ConfigError{r.error().describe()});
        return config;
    } catch (const std::bad_alloc&) {
        return fail(ConfigError{"out of memory"});
    }
}

Result<ModelConfig, ConfigError> read_model_config(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes.ok()) return fail(ConfigError{bytes.error().message});
    return parse_model_config(bytes.value());
}

Status<ServiceError> accept_model_config(const ModelConfig& config) {
    if (config.hidden_size != SERVED_HIDDEN_SIZE || config.max_position_embeddings < MIN_POSITION_EMBEDDINGS) {
        return fail(ServiceError::fixed("Unsupported model configuration"));
    }
    return Ok{};
}
