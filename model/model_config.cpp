// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "model/model_config.h"

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "common/file_io.h"
#include "common/json_reader.h"
#include "common/served_model.h"

namespace {

// Where a field's value goes; the member's type decides how the value is read: an unsigned
// integer, a number, one of the activation names, a boolean, a number or null, a string or null.
// "position_embedding_type" has the one accepted value "absolute" and is not kept (monostate).
using FieldTarget = std::variant<std::monostate, std::uint64_t ModelConfig::*, double ModelConfig::*,
                                 Activation ModelConfig::*, bool ModelConfig::*, std::optional<double> ModelConfig::*,
                                 std::optional<std::string> ModelConfig::*>;

// One row drives both document forms: the name is matched in the object form and quoted in error
// messages, while required is consulted only by the object form.
struct FieldRule {
    const char* name;
    bool required;
    FieldTarget target;
};

// In the order of the sixteen-value array form.
constexpr std::size_t FIELD_COUNT = 16;
// The row order is part of the format, since parse_array_form reads item i by row i, and
// parse_object_form uses the same index for its seen flags. Moving a row changes the meaning of
// array documents. The row count must match FIELD_COUNT, because a missing row would leave a null
// name that the key comparison reads.
const FieldRule FIELDS[FIELD_COUNT] = {
    {"vocab_size", true, &ModelConfig::vocab_size},
    {"hidden_size", true, &ModelConfig::hidden_size},
    {"num_hidden_layers", true, &ModelConfig::num_hidden_layers},
    {"num_attention_heads", true, &ModelConfig::num_attention_heads},
    {"intermediate_size", true, &ModelConfig::intermediate_size},
    {"hidden_act", true, &ModelConfig::hidden_act},
    {"hidden_dropout_prob", true, &ModelConfig::hidden_dropout_prob},
    {"max_position_embeddings", true, &ModelConfig::max_position_embeddings},
    {"type_vocab_size", true, &ModelConfig::type_vocab_size},
    {"initializer_range", true, &ModelConfig::initializer_range},
    {"layer_norm_eps", true, &ModelConfig::layer_norm_eps},
    {"pad_token_id", true, &ModelConfig::pad_token_id},
    {"position_embedding_type", false, std::monostate{}},
    {"use_cache", false, &ModelConfig::use_cache},
    {"classifier_dropout", false, &ModelConfig::classifier_dropout},
    {"model_type", false, &ModelConfig::model_type},
};

std::string quoted(const char* name) { return std::string("`") + name + "`"; }

// A JSON number as an unsigned integer (no sign, fraction or exponent) or as a double in range.
bool read_unsigned(json::Reader& r, json::Kind kind, std::size_t at, const char* name, std::uint64_t& out) {
    // The kind is tested before the token is read, so that a wrong type is reported with the
    // field's name and at the value's own position.
    if (kind != json::Kind::NUMBER) return r.fail_at(at, "invalid type for " + quoted(name) + ": expected u64");
    std::string_view text;
    if (!r.read_number(text)) return false;
    if (!json::to_u64(text, out)) {
        return r.fail_at(at, "invalid value for " + quoted(name) + ": expected u64, found " + std::string(text));
    }
    return true;
}

// Serves the plain double members and, once null has been ruled out, the optional ones; out is a
// plain double in both cases.
bool read_number(json::Reader& r, json::Kind kind, std::size_t at, const char* name, double& out) {
    if (kind != json::Kind::NUMBER) return r.fail_at(at, "invalid type for " + quoted(name) + ": expected f64");
    std::string_view text;
    if (!r.read_number(text)) return false;
    if (!json::to_f64(text, out)) return r.fail_at(at, "number out of range for " + quoted(name));
    return true;
}

bool read_string(json::Reader& r, json::Kind kind, std::size_t at, const char* name, std::string& out) {
    if (kind != json::Kind::STRING) return r.fail_at(at, "invalid type for " + quoted(name) + ": expected a string");
    return r.read_string(out);
}

// Reads the value of `rule` at the reader's position straight into its member of `c`. On a
// wrong value records an error at the value's first byte and returns false.
bool read_field(json::Reader& r, const FieldRule& rule, ModelConfig& c) {
    json::Kind kind{};
    if (!r.peek(kind)) return false;
    // Taken after the peek and before anything is consumed, because the readers below move the
    // offset and their errors must still point at the start of the value.
    const std::size_t at = r.offset();
    const char* name = rule.name;
    // The visitor for FieldTarget, with one overload for each alternative. A new alternative
    // without an overload here does not compile, so a member type cannot be added and left unread.
    struct Reading {
        json::Reader& r;
        json::Kind kind;
        std::size_t at;
        const char* name;
        ModelConfig& c;

        bool operator()(std::monostate) const {
            // Read only to be compared; the text is dropped afterwards. A null is refused here, as
            // its kind is not STRING.
            std::string s;
            if (!read_string(r, kind, at, name, s)) return false;
            if (s != "absolute") return r.fail_at(at, "unknown variant for " + quoted(name) + ", expected `absolute`");
            return true;
        }
        bool operator()(std::uint64_t ModelConfig::*m) const { return read_unsigned(r, kind, at, name, c.*m); }
        bool operator()(double ModelConfig::*m) const { return read_number(r, kind, at, name, c.*m); }
        bool operator()(Activation ModelConfig::*m) const {
            std::string s;
            if (!read_string(r, kind, at, name, s)) return false;
            const ActivationRow* row = activation_named(s);
            if (row == nullptr) {
                // Built from the activation table, so the message follows the table. Two rows
                // named a and b give `a`, `b`: the separator is added only once the string is no
                // longer empty.
                std::string expected;
                for (const ActivationRow& a : ACTIVATIONS) {
                    expected += expected.empty() ? "`" : ", `";
                    expected += a.config_name;
                    expected += '`';
                }
                return r.fail_at(at, "unknown variant for " + quoted(name) + ", expected one of " + expected);
            }
            c.*m = row->activation;
            return true;
        }
        bool operator()(bool ModelConfig::*m) const {
            if (kind != json::Kind::BOOLEAN) return r.fail_at(at, "invalid type for " + quoted(name) + ": expected a boolean");
            return r.read_bool(c.*m);
        }
        bool operator()(std::optional<double> ModelConfig::*m) const {
            // An explicit null empties the optional, whatever value it held before.
            if (kind == json::Kind::NUL) {
                (c.*m).reset();
                return r.read_null();
            }
            // Goes through a local because read_number fills a plain double; the member is
            // assigned only after the read succeeds.
            double v = 0.0;
            if (!read_number(r, kind, at, name, v)) return false;
            c.*m = v;
            return true;
        }
        bool operator()(std::optional<std::string> ModelConfig::*m) const {
            if (kind == json::Kind::NUL) {
                (c.*m).reset();
                return r.read_null();
            }
            std::string s;
            if (!read_string(r, kind, at, name, s)) return false;
            c.*m = std::move(s);
            return true;
        }
    };
    return std::visit(Reading{r, kind, at, name, c}, rule.target);
}

// Matches members by name in any order. Unknown keys are skipped, even when repeated, while a
// known key may occur once. An optional field that is absent keeps the value ModelConfig started
// with.
bool parse_object_form(json::Reader& r, ModelConfig& c) {
    if (!r.enter_object()) return false;
    bool seen[FIELD_COUNT] = {};
    std::string key;
    for (;;) {
        // Kept from before next_member moves the reader, so that a duplicate is reported at its
        // key and not at its value.
        const std::size_t key_at = r.offset();
        if (!r.next_member(key)) break;
        // FIELD_COUNT is one past the last row and stands for a key that matches no row.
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
        // Tested before the value is read, so a second occurrence never overwrites the first.
        if (seen[index]) return r.fail_at(key_at, "duplicate field " + quoted(FIELDS[index].name));
        seen[index] = true;
        if (!read_field(r, FIELDS[index], c)) return false;
    }
    // The loop ends both at the end of the object and on a syntax error; without this test a
    // broken document would be reported as a missing field.
    if (r.failed()) return false;
    // Goes in table order, so when both vocab_size and hidden_size are absent, vocab_size is the
    // one named.
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        if (FIELDS[i].required && !seen[i]) return r.fail_at(r.offset(), "missing field " + quoted(FIELDS[i].name));
    }
    return true;
}

// Position alone decides the field, so all sixteen values must be present, including those the
// object form may omit. Item 12, counted from 0, must be "absolute", and items 14 and 15 may be
// null.
bool parse_array_form(json::Reader& r, ModelConfig& c) {
    if (!r.enter_array()) return false;
    std::size_t count = 0;
    while (r.next_item()) {
        // Stops at a seventeenth item before FIELDS is indexed beyond its last row.
        if (count == FIELD_COUNT) {
            return r.fail_at(r.offset(), "invalid length, expected an array of " + std::to_string(FIELD_COUNT) + " values");
        }
        if (!read_field(r, FIELDS[count], c)) return false;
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

// The first value's kind selects the form. Each step runs only if the previous one succeeded, so
// the error returned is that of the first failure. Running out of memory becomes a ConfigError as
// well, not an exception.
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

// A file that cannot be read and a document that cannot be parsed both come back as a ConfigError,
// so the caller handles one error type.
Result<ModelConfig, ConfigError> read_model_config(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes.ok()) return fail(ConfigError{bytes.error().message});
    return parse_model_config(bytes.value());
}

// The hidden size must match exactly, whereas the position count is a lower bound: with MAX_TOKENS
// at 512, 512 positions pass and 511 are refused. Texts are truncated to MAX_TOKENS, so every
// token then has a position. A head count of 0 is not tested here; describe_encoder rejects it
// later.
Status<ServiceError> accept_model_config(const ModelConfig& config) {
    if (config.hidden_size != EMBEDDING_DIM || config.max_position_embeddings < MAX_TOKENS) {
        return fail(ServiceError::fixed("Unsupported model configuration"));
    }
    return Ok{};
}
