// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Reading tokenizer.json: the document rules, the stage readers (tagged and untagged), the
// settings records, and the registration of added tokens.

#include <algorithm>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_set>

#include "common/file_io.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "tokenizer/tokenizer_state.h"
#include "tokenizer/working_allocator.h"

namespace {

using json::Kind;
using json::Value;

// Given to parse_document as its nesting limit. The stage readers call themselves once per nested
// Sequence, so a limit on the document also bounds how deep that recursion goes, and raising it
// costs stack.
constexpr std::size_t MAX_NESTING = 127;

// Tag names per stage kind, in the order the untagged path tries them.
constexpr const char* NORMALIZER_TAGS[] = {"Bert",    "Strip", "StripAccents", "NFC",         "NFD",
                                           "NFKC",    "NFKD",  "Sequence",     "Lowercase",   "Nmt",
                                           "Precompiled", "Replace", "Prepend", "ByteLevel"};
// A listed name other than BertPreTokenizer and Sequence loads as UNSUPPORTED with its tag kept,
// which build_tokenizer turns into a message. A name that is not listed fails the load with the
// general variant error, so removing an entry here changes how such a file is refused.
constexpr const char* SPLITTER_TAGS[] = {"BertPreTokenizer", "ByteLevel", "Delimiter", "Metaspace",
                                         "Whitespace",       "Sequence",  "Split",     "Punctuation",
                                         "WhitespaceSplit",  "Digits",    "UnicodeScripts", "FixedLength"};
// WordPiece has to come before WordLevel. Without a "type", a WordPiece object also has the vocab
// map and the unk_token string that are all WordLevel asks for, so the reverse order would load it
// as an unsupported WordLevel model.
constexpr const char* MODEL_TAGS[] = {"BPE", "WordPiece", "WordLevel", "Unigram"};
constexpr const char* DECODER_TAGS[] = {"BPEDecoder", "ByteLevel", "WordPiece", "Metaspace", "CTC",
                                        "Sequence",   "Replace",   "Fuse",      "Strip",     "ByteFallback"};

template <std::size_t N>
const char* find_tag(const char* const (&tags)[N], std::string_view name) {
    // The pointer handed back is the table's own string literal, so it outlives both the document
    // and the name it was compared with.
    for (const char* t : tags) {
        if (name == t) return t;
    }
    return nullptr;
}

// Error sink of one reading attempt. Messages carry the line and column of the value at fault.
class Ctx {
public:
    // The document must outlive the context, which keeps a view of it to work out line and column
    // when an error is recorded.
    explicit Ctx(std::string_view doc) : doc_(doc) {}
    bool fail(std::size_t offset, std::string message) {
        // The first message recorded is kept and later ones are dropped. The result is false in
        // either case, so that a reader can record an error and leave with one return statement.
        if (!error_) error_ = json::error_at(doc_, offset, std::move(message)).describe();
        return false;
    }
    // For errors that have no position to show, such as an unknown version: the message is stored
    // as given, without line and column.
    bool fail_plain(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }
    std::string_view doc() const { return doc_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    std::string_view doc_;
    std::optional<std::string> error_;
};

std::string describe_found(const Value& v) {
    switch (v.kind) {
        case Kind::NUL: return "null";
        case Kind::BOOLEAN: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::NUMBER:
            // The number is judged by how it is written and not by its value, so `1e3` and `5.0`
            // are floating point and `5` is an integer. get_unsigned uses the same test to refuse
            // them.
            if (v.text.find_first_of(".eE") != std::string::npos) return "floating point `" + v.text + "`";
            return "integer `" + v.text + "`";
        case Kind::STRING: return "string \"" + v.text + "\"";
        case Kind::ARRAY: return "sequence";
        case Kind::OBJECT: return "map";
    }
    return "value";
}

bool wrong_type(Ctx& ctx, const Value& v, std::string_view expected) {
    return ctx.fail(v.offset, "invalid type: " + describe_found(v) + ", expected " + std::string(expected));
}

bool get_bool(Ctx& ctx, const Value& v, bool& out) {
    if (v.kind != Kind::BOOLEAN) return wrong_type(ctx, v, "a boolean");
    out = v.boolean;
    return true;
}

bool get_string(Ctx& ctx, const Value& v, std::string& out) {
    if (v.kind != Kind::STRING) return wrong_type(ctx, v, "a string");
    // Half a surrogate pair has no valid UTF-8 encoding, so such a string is refused rather than
    // copied into a token or a setting.
    if (v.lone_surrogate) return ctx.fail(v.offset, "lone surrogate in string");
    out = v.text;
    return true;
}

// A value that is not a number, or is written with a point or exponent, is an invalid type. A
// leading minus is an invalid value, even in `-0`, and so is a number above max. With the u32
// limit 4294967295 passes and 4294967296 does not. out is written on success alone.
bool get_unsigned(Ctx& ctx, const Value& v, std::uint64_t& out, std::uint64_t max, const char* what) {
    if (v.kind != Kind::NUMBER) return wrong_type(ctx, v, what);
    if (v.text.find_first_of(".eE") != std::string::npos) return wrong_type(ctx, v, what);
    std::uint64_t value = 0;
    if (!v.text.empty() && v.text[0] == '-') {
        return ctx.fail(v.offset, "invalid value: integer `" + v.text + "`, expected " + what);
    }
    if (!json::to_u64(v.text, value) || value > max) {
        return ctx.fail(v.offset, "invalid value: integer `" + v.text + "`, expected " + what);
    }
    out = value;
    return true;
}

// With max at the largest 64-bit value the value > max test cannot fire, so the range is set by
// to_u64 alone.
bool get_u64(Ctx& ctx, const Value& v, std::uint64_t& out) { return get_unsigned(ctx, v, out, ~0ULL, "u64"); }

bool get_u32(Ctx& ctx, const Value& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!get_unsigned(ctx, v, wide, 0xFFFFFFFFULL, "u32")) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool expect_object(Ctx& ctx, const Value& v, std::string_view what) {
    if (v.kind != Kind::OBJECT) return wrong_type(ctx, v, what);
    return true;
}

// The members of obj with the given names, one slot per name (nullptr when absent). With
// duplicates_fail a name given twice is "duplicate field"; otherwise the last occurrence counts.
// Other members are ignored.
bool collect_fields(Ctx& ctx, const Value& obj, std::initializer_list<const char*> names, bool duplicates_fail,
                    std::vector<const Value*>& slots) {
    // The slots point into obj's members and are valid while the parsed tree is. They are cleared
    // first because callers test each slot to tell an absent member from one that is present, a
    // null included.
    slots.assign(names.size(), nullptr);
    for (const json::Member& m : obj.members) {
        std::size_t k = 0;
        for (const char* name : names) {
            if (m.key == name) {
                if (slots[k] && duplicates_fail) {
                    return ctx.fail(m.key_offset, "duplicate field `" + m.key + "`");
                }
                // Without duplicates_fail a later match overwrites the slot: for
                // {"cleanup":1,"cleanup":false} the caller reads false, and the 1 is not even
                // checked for its type.
                slots[k] = &m.value;
                break;
            }
            ++k;
        }
    }
    return true;
}

bool missing(Ctx& ctx, const Value& obj, const char* name) {
    return ctx.fail(obj.offset, std::string("missing field `") + name + "`");
}

bool unknown_variant(Ctx& ctx, const Value& v, const std::string& got, std::string_view expected) {
    return ctx.fail(v.offset, "unknown variant `" + got + "`, expected " + std::string(expected));
}

// The "type" member check of the stage types that look at their own tag.
bool check_own_type(Ctx& ctx, const Value& obj, const char* tag) {
    const Value* t = obj.find("type");
    if (!t) return missing(ctx, obj, "type");
    std::string got;
    if (!get_string(ctx, *t, got)) return false;
    if (got != tag) return unknown_variant(ctx, *t, got, std::string("`") + tag + "`");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Normalisers

bool read_normalizer(Ctx& ctx, const Value& v, NormalizerStage& out);

// The one normaliser that can load without a usable "type": the tag is not checked and the members
// decide. Three of the four flags are required. strip_accents may be absent or null, and then
// keeps the value BertNormalizerSettings starts with.
bool read_bert_normalizer(Ctx& ctx, const Value& v, NormalizerStage& out) {
    if (!expect_object(ctx, v, "struct BertNormalizer")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"clean_text", "handle_chinese_chars", "strip_accents", "lowercase"}, false, f)) {
        return false;
    }
    BertNormalizerSettings s;
    // Members that are present are checked for their type before absent ones are looked for, so
    // {"clean_text":1} reports the wrong type of clean_text and not the missing lowercase.
    if (f[0] && !get_bool(ctx, *f[0], s.clean_text)) return false;
    if (f[1] && !get_bool(ctx, *f[1], s.handle_chinese_chars)) return false;
    if (f[2] && f[2]->kind != Kind::NUL) {
        bool strip = false;
        if (!get_bool(ctx, *f[2], strip)) return false;
        s.strip_accents = strip;
    }
    if (f[3] && !get_bool(ctx, *f[3], s.lowercase)) return false;
    if (!f[0]) return missing(ctx, v, "clean_text");
    if (!f[1]) return missing(ctx, v, "handle_chinese_chars");
    if (!f[3]) return missing(ctx, v, "lowercase");
    out = NormalizerStage{};
    out.type = NormalizerStage::Type::BERT;
    out.tag = "Bert";
    out.bert = s;
    return true;
}

// Reads v as the one tag that read_stage picked. A Sequence is read recursively, and the tags
// other than Bert and Sequence give an UNSUPPORTED stage whose settings are not looked at, so a
// file using one still loads and build_tokenizer can name it.
bool read_normalizer_as(Ctx& ctx, const char* tag, const Value& v, bool tagged, NormalizerStage& out) {
    if (std::string_view(tag) == "Bert") return read_bert_normalizer(ctx, v, out);
    if (!expect_object(ctx, v, std::string("struct ") + tag)) return false;
    // On the tagged path "type" is the tag itself; on the untagged path these types refuse an
    // object whose "type" is not their tag.
    if (!tagged && !check_own_type(ctx, v, tag)) return false;
    // The stage is built in a local and moved to out at the end, so a failure halfway through a
    // member list leaves out as it was.
    NormalizerStage stage;
    stage.tag = tag;
    if (std::string_view(tag) == "Sequence") {
        const Value* list = v.find("normalizers");
        if (!list) return missing(ctx, v, "normalizers");
        if (list->kind != Kind::ARRAY) return wrong_type(ctx, *list, "a sequence");
        stage.type = NormalizerStage::Type::SEQUENCE;
        for (const Value& item : list->items) {
            stage.members.emplace_back();
            if (!read_normalizer(ctx, item, stage.members.back())) return false;
        }
    } else {
        stage.type = NormalizerStage::Type::UNSUPPORTED;
    }
    out = std::move(stage);
    return true;
}

// There are two ways to a reader. A string "type" found in tags commits to that reader, and its
// error is reported as it stands. Otherwise each tag is tried in table order and the first success
// is taken; if none succeeds, their separate errors give way to one general message.
template <typename Stage, std::size_t N, typename ReadAs>
bool read_stage(Ctx& ctx, const Value& v, const char* const (&tags)[N], const char* kind, ReadAs read_as,
                Stage& out) {
    if (v.kind == Kind::OBJECT) {
        const Value* t = v.find("type");
        if (t && t->kind == Kind::STRING) {
            if (const char* tag = find_tag(tags, t->text)) return read_as(ctx, tag, v, true, out);
        }
    }
    for (const char* tag : tags) {
        // Each attempt needs a context of its own because Ctx keeps the first error it sees: the
        // failure of an early tag, recorded in ctx, would still be there after a later tag had
        // succeeded.
        Ctx trial(ctx.doc());
        Stage candidate;
        if (read_as(trial, tag, v, false, candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    return ctx.fail(v.offset, std::string("data did not match any variant of ") + kind);
}

bool read_normalizer(Ctx& ctx, const Value& v, NormalizerStage& out) {
    return read_stage(ctx, v, NORMALIZER_TAGS, "normalizer", read_normalizer_as, out);
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenisers

bool read_splitter(Ctx& ctx, const Value& v, SplitterStage& out);

bool read_splitter_as(Ctx& ctx, const char* tag, const Value& v, bool tagged, SplitterStage& out) {
    if (!expect_object(ctx, v, std::string("struct ") + tag)) return false;
    // An object that gets to the untagged attempts has no listed string tag, so this check refuses
    // it for each splitter and the caller sees the general variant error.
    if (!tagged && !check_own_type(ctx, v, tag)) return false;
    SplitterStage stage;
    stage.tag = tag;
    if (std::string_view(tag) == "BertPreTokenizer") {
        stage.type = SplitterStage::Type::BERT;
    } else if (std::string_view(tag) == "Sequence") {
        const Value* list = v.find("pretokenizers");
        if (!list) return missing(ctx, v, "pretokenizers");
        if (list->kind != Kind::ARRAY) return wrong_type(ctx, *list, "a sequence");
        stage.type = SplitterStage::Type::SEQUENCE;
        for (const Value& item : list->items) {
            // The member is added before it is read so that the recursion can fill it in place. If
            // that fails, the local stage is discarded together with it.
            stage.members.emplace_back();
            if (!read_splitter(ctx, item, stage.members.back())) return false;
        }
    } else {
        stage.type = SplitterStage::Type::UNSUPPORTED;
    }
    out = std::move(stage);
    return true;
}

bool read_splitter(Ctx& ctx, const Value& v, SplitterStage& out) {
    return read_stage(ctx, v, SPLITTER_TAGS, "pre_tokenizer", read_splitter_as, out);
}

// ---------------------------------------------------------------------------------------------
// Models

// The vocabulary is most of a tokenizer file (30,000 to 120,000 entries); parse_document leaves
// it unbuilt (see build_tokenizer), having checked it exactly as it checks a built value, and it
// is read here entry by entry straight into the vocabulary, without a tree. The calls are those
// the tree would take: a value that is not a u32 id is built on its own (a scalar, or just the
// kind and position of an array or object) and refused by get_u32 with the tree's words.
bool read_unbuilt_vocab(Ctx& ctx, const Value& v, Vocabulary& vocab) {
    // The view starts at the object itself, so positions from the reader count from there.
    // v.offset is added back wherever an error is placed, or the line and column would not be
    // those of the whole document.
    const std::string_view text = ctx.doc().substr(v.offset, v.unbuilt_end - v.offset);
    // An entry takes at least 5 of the object's bytes ("":0 and a comma or brace), and a key
    // decoded is never longer than as written.
    vocab.reserve(text.size() / 5, text.size());
    json::Reader r(text);
    // The value was checked whole by parse_document: reading it cannot fail on its syntax.
    if (!r.enter_object()) return ctx.fail(v.offset, r.error().message);
    std::string key;
    while (r.next_member(key)) {
        Kind kind{};
        // Leaving the loop here or after a failed read leads to the failed() test below, so that a
        // reader error is not taken for the end of the object.
        if (!r.peek(kind)) break;
        Value entry;
        entry.kind = kind;
        entry.offset = v.offset + r.offset();
        bool read = true;
        switch (kind) {
            case Kind::NUMBER: {
                std::string_view number;
                read = r.read_number(number);
                std::uint32_t id = 0;
                // The usual entry goes straight into the vocabulary. What falls through, such as
                // 1.5, -1 or 4294967296, is an error already, so the code below stops at this
                // entry without reading the rest.
                if (read && json::to_u32(number, id)) {
                    vocab.insert(key, id);
                    continue;
                }
                entry.text.assign(number);
                break;
            }
            case Kind::STRING: read = r.read_string(entry.text, &entry.lone_surrogate); break;
            case Kind::BOOLEAN: read = r.read_bool(entry.boolean); break;
            // Nothing is consumed for these kinds: the kind and position are enough for the
            // message, and the function returns before the reader is used again.
            case Kind::NUL:
            case Kind::ARRAY:
            case Kind::OBJECT: break;
        }
        if (!read) break;
        // get_u32 refuses what to_u32 refused, in the tree's words.
        std::uint32_t unused = 0;
        // get_u32 is expected to fail here and to record the message. The fail inside covers the
        // case where it accepts the value, so that the function cannot return false with no error
        // recorded.
        if (get_u32(ctx, entry, unused)) return ctx.fail(entry.offset, "invalid type, expected u32");
        return false;
    }
    if (r.failed()) return ctx.fail(v.offset + r.error().offset, r.error().message);
    return true;
}

// Absence is checked before any value is read, so a model without unk_token is refused before its
// large vocabulary is gone through. The four names must stand in the same order in names and in
// the collect_fields call.
bool read_wordpiece(Ctx& ctx, const Value& v, ModelStage& out) {
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"vocab", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"},
                        false, f)) {
        return false;
    }
    const char* names[] = {"vocab", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"};
    for (std::size_t k = 0; k < 4; ++k) {
        if (!f[k]) return missing(ctx, v, names[k]);
    }
    ModelStage stage;
    stage.type = ModelStage::Type::WORDPIECE;
    stage.tag = "WordPiece";
    WordPieceModel& m = stage.wordpiece;
    if (f[0]->kind != Kind::OBJECT) return wrong_type(ctx, *f[0], "a map");
    // A nonzero unbuilt_end marks an object whose members are not in the tree, where just the
    // range of its text is known. Sent through the other branch, it would give an empty vocabulary
    // and no error.
    if (f[0]->unbuilt_end != 0) {
        if (!read_unbuilt_vocab(ctx, *f[0], m.vocab)) return false;
    } else {
        for (const json::Member& entry : f[0]->members) {
            std::uint32_t id = 0;
            if (!get_u32(ctx, entry.value, id)) return false;
            m.vocab.insert(entry.key, id);
        }
    }
    if (!get_string(ctx, *f[1], m.unk_token)) return false;
    if (!get_string(ctx, *f[2], m.continuing_subword_prefix)) return false;
    if (!get_u64(ctx, *f[3], m.max_input_chars_per_word)) return false;
    // finish takes the prefix, so it has to follow both the last insert and the reading of
    // continuing_subword_prefix.
    m.vocab.finish(m.continuing_subword_prefix);
    out = std::move(stage);
    return true;
}

// The models this tokenizer does not run are recognised by the members they cannot do without.
bool read_model_as(Ctx& ctx, const char* tag, const Value& v, bool tagged, ModelStage& out) {
    if (!expect_object(ctx, v, std::string("struct ") + tag)) return false;
    // Unlike with check_own_type, an object that has no "type" goes on from here, and its members
    // decide which model it is.
    if (!tagged) {
        // A "type" that is present must name this model.
        if (const Value* t = v.find("type")) {
            std::string got;
            if (!get_string(ctx, *t, got)) return false;
            if (got != tag) return unknown_variant(ctx, *t, got, std::string("`") + tag + "`");
        }
    }
    const std::string_view name(tag);
    if (name == "WordPiece") return read_wordpiece(ctx, v, out);
    // Checks presence and kind alone and does not read the contents. This works for a vocabulary
    // left out of the tree too, since its kind is recorded all the same.
    auto require = [&](const char* field, Kind kind, const char* what) {
        const Value* x = v.find(field);
        if (!x) return missing(ctx, v, field);
        if (x->kind != kind) return wrong_type(ctx, *x, what);
        return true;
    };
    if (name == "BPE") {
        if (!require("vocab", Kind::OBJECT, "a map") || !require("merges", Kind::ARRAY, "a sequence")) return false;
    } else if (name == "WordLevel") {
        if (!require("vocab", Kind::OBJECT, "a map") || !require("unk_token", Kind::STRING, "a string")) return false;
    } else {
        // This branch is left for Unigram, whose vocab is an array. The kind test therefore also
        // keeps a model with a vocab map from matching it.
        if (!require("vocab", Kind::ARRAY, "a sequence")) return false;
    }
    ModelStage stage;
    stage.type = ModelStage::Type::UNSUPPORTED;
    stage.tag = tag;
    out = std::move(stage);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoders

bool read_decoder(Ctx& ctx, const Value& v, DecoderStage& out);

// WORDPIECE is set for the one decoder whose settings are kept. For the other tags the type stays
// at DecoderStage's default, and the tag is what tells them apart.
bool read_decoder_as(Ctx& ctx, const char* tag, const Value& v, bool tagged, DecoderStage& out) {
    if (!expect_object(ctx, v, std::string("struct ") + tag)) return false;
    if (!tagged && !check_own_type(ctx, v, tag)) return false;
    DecoderStage stage;
    stage.tag = tag;
    if (std::string_view(tag) == "WordPiece") {
        std::vector<const Value*> f;
        if (!collect_fields(ctx, v, {"prefix", "cleanup"}, false, f)) return false;
        if (!f[0]) return missing(ctx, v, "prefix");
        if (!f[1]) return missing(ctx, v, "cleanup");
        if (!get_string(ctx, *f[0], stage.prefix) || !get_bool(ctx, *f[1], stage.cleanup)) return false;
        stage.type = DecoderStage::Type::WORDPIECE;
    } else if (std::string_view(tag) == "Sequence") {
        const Value* list = v.find("decoders");
        if (!list) return missing(ctx, v, "decoders");
        if (list->kind != Kind::ARRAY) return wrong_type(ctx, *list, "a sequence");
        // The members are read for their errors and then let go: one malformed member fails the
        // whole decoder, although the stage that is kept holds just its tag.
        for (const Value& item : list->items) {
            DecoderStage member;
            if (!read_decoder(ctx, item, member)) return false;
        }
    }
    out = std::move(stage);
    return true;
}

bool read_decoder(Ctx& ctx, const Value& v, DecoderStage& out) {
    return read_stage(ctx, v, DECODER_TAGS, "decoder", read_decoder_as, out);
}

// ---------------------------------------------------------------------------------------------
// Post-processors (untagged only)

bool read_post_processor(Ctx& ctx, const Value& v, PostProcessorStage& out);

// The expected form is ["[SEP]", 102], text first and then id. The size is tested before the items
// are indexed. text may already be written when the id fails, which the caller allows for by
// passing fields of a local stage.
bool read_token_pair(Ctx& ctx, const Value& v, std::string& text, std::uint32_t& id) {
    if (v.kind != Kind::ARRAY) return wrong_type(ctx, v, "a tuple of size 2");
    if (v.items.size() != 2) return ctx.fail(v.offset, "invalid length " + std::to_string(v.items.size()) + ", expected a tuple of size 2");
    return get_string(ctx, v.items[0], text) && get_u32(ctx, v.items[1], id);
}

// One reader serves both kinds, since ROBERTA is the sep and cls of BERT plus two flags. "type" is
// not checked: the members decide, and members not asked for are ignored, so a Roberta object read
// with roberta false passes as BERT.
bool read_cls_sep(Ctx& ctx, const Value& v, bool roberta, PostProcessorStage& out) {
    if (!expect_object(ctx, v, roberta ? "struct RobertaProcessing" : "struct BertProcessing")) return false;
    std::vector<const Value*> f;
    if (roberta) {
        if (!collect_fields(ctx, v, {"sep", "cls", "trim_offsets", "add_prefix_space"}, true, f)) return false;
    } else {
        if (!collect_fields(ctx, v, {"sep", "cls"}, true, f)) return false;
    }
    PostProcessorStage stage;
    stage.type = roberta ? PostProcessorStage::Type::ROBERTA : PostProcessorStage::Type::BERT;
    if (f[0] && !read_token_pair(ctx, *f[0], stage.sep_text, stage.sep_id)) return false;
    if (f[1] && !read_token_pair(ctx, *f[1], stage.cls_text, stage.cls_id)) return false;
    if (roberta) {
        if (f[2] && !get_bool(ctx, *f[2], stage.trim_offsets)) return false;
        if (f[3] && !get_bool(ctx, *f[3], stage.add_prefix_space)) return false;
    }
    const char* names[] = {"sep", "cls", "trim_offsets", "add_prefix_space"};
    // f has two slots for BERT and four for ROBERTA, so the loop runs to f.size() over a shared
    // list of names, which must keep the order of both collect_fields calls.
    for (std::size_t k = 0; k < f.size(); ++k) {
        if (!f[k]) return missing(ctx, v, names[k]);
    }
    out = std::move(stage);
    return true;
}

// An item is an object with one key that names its kind.
// {"SpecialToken":{"id":"[CLS]","type_id":0}} gives special_name [CLS] and type_id 0, and
// {"Sequence":{"id":"B","type_id":1}} gives is_sequence and sequence_b true with type_id 1.
bool read_template_item(Ctx& ctx, const Value& v, TemplateItem& out) {
    if (!expect_object(ctx, v, "enum Piece")) return false;
    if (v.members.size() != 1) return ctx.fail(v.offset, "invalid type: map, expected map with a single key");
    const json::Member& m = v.members[0];
    TemplateItem item;
    if (m.key == "Sequence") {
        item.is_sequence = true;
    } else if (m.key != "SpecialToken") {
        return ctx.fail(m.key_offset, "unknown variant `" + m.key + "`, expected `Sequence` or `SpecialToken`");
    }
    const Value& body = m.value;
    if (!expect_object(ctx, body, item.is_sequence ? "struct Sequence" : "struct SpecialToken")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, body, {"id", "type_id"}, true, f)) return false;
    if (f[0]) {
        std::string id;
        if (!get_string(ctx, *f[0], id)) return false;
        if (item.is_sequence) {
            if (id != "A" && id != "B") return unknown_variant(ctx, *f[0], id, "`A` or `B`");
            item.sequence_b = id == "B";
        } else {
            // The name cannot be looked up yet, because the groups are a separate member that
            // read_template reads after both item lists.
            item.special_name = std::move(id);
        }
    }
    if (f[1] && !get_u32(ctx, *f[1], item.type_id)) return false;
    if (!f[0]) return missing(ctx, body, "id");
    if (!f[1]) return missing(ctx, body, "type_id");
    out = std::move(item);
    return true;
}

bool read_template_items(Ctx& ctx, const Value& v, std::vector<TemplateItem>& out) {
    // Only the array form; a template written as one string is not read.
    if (v.kind != Kind::ARRAY) return wrong_type(ctx, v, "a sequence");
    out.clear();
    for (const Value& item : v.items) {
        out.emplace_back();
        if (!read_template_item(ctx, item, out.back())) return false;
    }
    return true;
}

// One group may stand for several tokens: ids [5, 6] with tokens ["a", "b"] are accepted, and so
// are two empty lists, while two ids with one token are refused.
bool read_special_group(Ctx& ctx, const Value& v, SpecialTokenGroup& out) {
    if (!expect_object(ctx, v, "struct SpecialToken")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"id", "ids", "tokens"}, true, f)) return false;
    SpecialTokenGroup g;
    if (f[0] && !get_string(ctx, *f[0], g.id)) return false;
    if (f[1]) {
        if (f[1]->kind != Kind::ARRAY) return wrong_type(ctx, *f[1], "a sequence");
        for (const Value& x : f[1]->items) {
            std::uint32_t id = 0;
            if (!get_u32(ctx, x, id)) return false;
            g.ids.push_back(id);
        }
    }
    if (f[2]) {
        if (f[2]->kind != Kind::ARRAY) return wrong_type(ctx, *f[2], "a sequence");
        for (const Value& x : f[2]->items) {
            std::string t;
            if (!get_string(ctx, x, t)) return false;
            g.tokens.push_back(std::move(t));
        }
    }
    const char* names[] = {"id", "ids", "tokens"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!f[k]) return missing(ctx, v, names[k]);
    }
    // Encoding pairs ids with tokens by position.
    if (g.ids.size() != g.tokens.size()) {
        return ctx.fail(v.offset, "special token `" + g.id + "` has " + std::to_string(g.ids.size()) + " ids and " +
                                      std::to_string(g.tokens.size()) + " tokens");
    }
    out = std::move(g);
    return true;
}

bool read_template(Ctx& ctx, const Value& v, PostProcessorStage& out) {
    if (!expect_object(ctx, v, "struct TemplateProcessing")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"single", "pair", "special_tokens"}, true, f)) return false;
    PostProcessorStage stage;
    stage.type = PostProcessorStage::Type::TEMPLATE;
    if (f[0] && !read_template_items(ctx, *f[0], stage.single)) return false;
    if (f[1] && !read_template_items(ctx, *f[1], stage.pair)) return false;
    if (f[2]) {
        if (f[2]->kind != Kind::OBJECT) return wrong_type(ctx, *f[2], "a map");
        for (const json::Member& m : f[2]->members) {
            SpecialTokenGroup g;
            if (!read_special_group(ctx, m.value, g)) return false;
            // A name given twice has its group replaced in place, so the list holds one entry per
            // name and find_group gets the last definition in the file.
            auto it = std::find_if(stage.special_tokens.begin(), stage.special_tokens.end(),
                                   [&](const auto& p) { return p.first == m.key; });
            if (it != stage.special_tokens.end()) {
                it->second = std::move(g);
            } else {
                stage.special_tokens.emplace_back(m.key, std::move(g));
            }
        }
    }
    const char* names[] = {"single", "pair", "special_tokens"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!f[k]) return missing(ctx, v, names[k]);
    }
    // Counts the tokens a template adds to the text. For [CLS], sequence A and [SEP] with one id
    // per group the sum is 2, as a sequence item adds nothing. A name without a group counts as 0
    // and does not fail the load. special_tokens must be filled before this runs, since find_group
    // searches it.
    auto reserve_of = [&](const std::vector<TemplateItem>& items) {
        std::size_t sum = 0;
        for (const TemplateItem& item : items) {
            if (item.is_sequence) continue;
            if (const SpecialTokenGroup* g = stage.find_group(item.special_name)) sum += g->ids.size();
        }
        return sum;
    };
    // PostProcessorStage::reserve returns this stored sum for a template, so it must be worked out
    // again if single or special_tokens is changed afterwards.
    stage.single_reserve = reserve_of(stage.single);
    stage.pair_reserve = reserve_of(stage.pair);
    out = std::move(stage);
    return true;
}

bool read_post_processor_as(Ctx& ctx, PostProcessorStage::Type type, const Value& v, PostProcessorStage& out) {
    switch (type) {
        case PostProcessorStage::Type::ROBERTA: return read_cls_sep(ctx, v, true, out);
        case PostProcessorStage::Type::BERT: return read_cls_sep(ctx, v, false, out);
        case PostProcessorStage::Type::BYTE_LEVEL: {
            // ByteLevel and Sequence insist on their own "type", unlike the other three forms.
            // ByteLevel needs it most: no other member of the object is looked at, so without this
            // test any object would match.
            if (!expect_object(ctx, v, "struct ByteLevel") || !check_own_type(ctx, v, "ByteLevel")) return false;
            out = PostProcessorStage{};
            out.type = type;
            return true;
        }
        case PostProcessorStage::Type::TEMPLATE: return read_template(ctx, v, out);
        case PostProcessorStage::Type::SEQUENCE: {
            if (!expect_object(ctx, v, "struct Sequence") || !check_own_type(ctx, v, "Sequence")) return false;
            std::vector<const Value*> f;
            if (!collect_fields(ctx, v, {"processors"}, true, f)) return false;
            if (!f[0]) return missing(ctx, v, "processors");
            if (f[0]->kind != Kind::ARRAY) return wrong_type(ctx, *f[0], "a sequence");
            PostProcessorStage stage;
            stage.type = type;
            for (const Value& item : f[0]->items) {
                stage.members.emplace_back();
                if (!read_post_processor(ctx, item, stage.members.back())) return false;
            }
            out = std::move(stage);
            return true;
        }
    }
    return false;
}

bool read_post_processor(Ctx& ctx, const Value& v, PostProcessorStage& out) {
    // ROBERTA has to be tried before BERT. An object with sep, cls, trim_offsets and
    // add_prefix_space satisfies BERT too, which ignores the last two, and both flags would be
    // lost.
    constexpr PostProcessorStage::Type ORDER[] = {
        PostProcessorStage::Type::ROBERTA, PostProcessorStage::Type::BERT, PostProcessorStage::Type::BYTE_LEVEL,
        PostProcessorStage::Type::TEMPLATE, PostProcessorStage::Type::SEQUENCE};
    for (PostProcessorStage::Type type : ORDER) {
        // There is no tagged path here, so an object with a "type" goes through the attempts as
        // well. A mistake inside a template is therefore reported as the general variant error at
        // v and not at the member at fault.
        Ctx trial(ctx.doc());
        PostProcessorStage candidate;
        if (read_post_processor_as(trial, type, v, candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    return ctx.fail(v.offset, "data did not match any variant of post_processor");
}

// ---------------------------------------------------------------------------------------------
// Settings records and added tokens

bool read_truncation(Ctx& ctx, const Value& v, TruncationSettings& out) {
    if (!expect_object(ctx, v, "struct TruncationParams")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"max_length", "stride", "strategy", "direction"}, true, f)) return false;
    TruncationSettings s;
    if (f[0] && !get_u64(ctx, *f[0], s.max_length)) return false;
    if (f[1] && !get_u64(ctx, *f[1], s.stride)) return false;
    if (f[2]) {
        std::string name;
        if (!get_string(ctx, *f[2], name)) return false;
        if (name == "LongestFirst") {
            s.strategy = TruncationStrategy::LONGEST_FIRST;
        } else if (name == "OnlyFirst") {
            s.strategy = TruncationStrategy::ONLY_FIRST;
        } else if (name == "OnlySecond") {
            s.strategy = TruncationStrategy::ONLY_SECOND;
        } else {
            return unknown_variant(ctx, *f[2], name, "one of `LongestFirst`, `OnlyFirst`, `OnlySecond`");
        }
    }
    if (f[3]) {
        std::string name;
        if (!get_string(ctx, *f[3], name)) return false;
        if (name == "Left") {
            s.direction = TruncationDirection::LEFT;
        } else if (name == "Right") {
            s.direction = TruncationDirection::RIGHT;
        } else {
            return unknown_variant(ctx, *f[3], name, "`Left` or `Right`");
        }
    }
    // direction is the one member that may be absent, and s then keeps RIGHT from its initialiser.
    // A null does not count as absent: get_string refuses it as a wrong type.
    const char* names[] = {"max_length", "stride", "strategy"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!f[k]) return missing(ctx, v, names[k]);
    }
    out = s;
    return true;
}

bool read_padding(Ctx& ctx, const Value& v, PaddingSettings& out) {
    if (!expect_object(ctx, v, "struct PaddingParams")) return false;
    std::vector<const Value*> f;
    if (!collect_fields(ctx, v, {"strategy", "direction", "pad_to_multiple_of", "pad_id", "pad_type_id", "pad_token"},
                        true, f)) {
        return false;
    }
    PaddingSettings s;
    if (f[0]) {
        const Value& st = *f[0];
        // The strategy has two forms: the string "BatchLongest", which leaves s.fixed as it
        // starts, or an object with one key such as {"Fixed":128}, which sets fixed and a
        // fixed_length of 128.
        if (st.kind == Kind::STRING) {
            if (st.text != "BatchLongest") return unknown_variant(ctx, st, st.text, "`BatchLongest` or `Fixed`");
        } else if (st.kind == Kind::OBJECT) {
            if (st.members.size() != 1) return ctx.fail(st.offset, "invalid type: map, expected map with a single key");
            if (st.members[0].key != "Fixed") {
                return ctx.fail(st.members[0].key_offset,
                                "unknown variant `" + st.members[0].key + "`, expected `BatchLongest` or `Fixed`");
            }
            s.fixed = true;
            if (!get_u64(ctx, st.members[0].value, s.fixed_length)) return false;
        } else {
            return wrong_type(ctx, st, "enum PaddingStrategy");
        }
    }
    if (f[1]) {
        std::string name;
        if (!get_string(ctx, *f[1], name)) return false;
        if (name != "Left" && name != "Right") return unknown_variant(ctx, *f[1], name, "`Left` or `Right`");
        s.left = name == "Left";
    }
    if (f[2] && f[2]->kind != Kind::NUL) {
        std::uint64_t m = 0;
        if (!get_u64(ctx, *f[2], m)) return false;
        s.pad_to_multiple_of = m;
    }
    if (f[3] && !get_u32(ctx, *f[3], s.pad_id)) return false;
    if (f[4] && !get_u32(ctx, *f[4], s.pad_type_id)) return false;
    if (f[5] && !get_string(ctx, *f[5], s.pad_token)) return false;
    const char* names[] = {"strategy", "direction", "pad_to_multiple_of", "pad_id", "pad_type_id", "pad_token"};
    for (std::size_t k = 0; k < 6; ++k) {
        // Index 2 is pad_to_multiple_of, the one member that may be absent; a null there has the
        // same effect. names must keep the order of collect_fields for this test to exempt the
        // right one.
        if (k != 2 && !f[k]) return missing(ctx, v, names[k]);
    }
    out = std::move(s);
    return true;
}

// The list is all or nothing: one bad entry fails the read and leaves out unchanged. The order of
// the entries is kept, and register_added_tokens depends on it when it gives out new ids.
bool read_added_tokens(Ctx& ctx, const Value& v, std::vector<ExtraTokenEntry>& out) {
    if (v.kind != Kind::ARRAY) return wrong_type(ctx, v, "a sequence");
    std::vector<ExtraTokenEntry> entries;
    entries.reserve(v.items.size());
    for (const Value& item : v.items) {
        if (!expect_object(ctx, item, "struct AddedToken")) return false;
        std::vector<const Value*> f;
        if (!collect_fields(ctx, item, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"},
                            true, f)) {
            return false;
        }
        ExtraTokenEntry e;
        if (f[0] && !get_u32(ctx, *f[0], e.id)) return false;
        if (f[1] && !get_string(ctx, *f[1], e.content)) return false;
        // The flags follow id and content in collect_fields, so flag k is read from slot k + 2: k
        // = 0 is single_word from f[2] and k = 4 is special from f[6]. The three lists must be
        // reordered together.
        bool* flags[] = {&e.single_word, &e.lstrip, &e.rstrip, &e.normalized, &e.special};
        for (std::size_t k = 0; k < 5; ++k) {
            if (f[k + 2] && !get_bool(ctx, *f[k + 2], *flags[k])) return false;
        }
        const char* names[] = {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"};
        for (std::size_t k = 0; k < 7; ++k) {
            if (!f[k]) return missing(ctx, item, names[k]);
        }
        entries.push_back(std::move(e));
    }
    out = std::move(entries);
    return true;
}

// Offset of the colon after the key that starts at key_offset.
std::size_t colon_after_key(std::string_view doc, std::size_t key_offset) {
    // Starts just after the opening quote. A backslash steps over two bytes so that an escaped
    // quote does not end the key. For `"ab" : 1` at offset 0, i runs from 1 to the closing quote
    // at 3, moves to 4, and passes the space to the colon at 5.
    std::size_t i = key_offset + 1;
    while (i < doc.size() && doc[i] != '"') i += doc[i] == '\\' ? std::size_t{2} : std::size_t{1};
    ++i;
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
    return i;
}

// A stage without members passes by its type alone, because all_of is true on an empty range. A
// Sequence passes when each stage nested in it does.
bool normalizer_supported(const NormalizerStage& s) {
    if (s.type == NormalizerStage::Type::UNSUPPORTED) return false;
    return std::all_of(s.members.begin(), s.members.end(), normalizer_supported);
}

// Searches depth first in member order, so the tag reported is the first one met in the list. The
// pointer leads into the stage tree and is valid while that tree is unchanged.
const std::string* first_unsupported_splitter(const SplitterStage& s) {
    if (s.type == SplitterStage::Type::UNSUPPORTED) return &s.tag;
    for (const SplitterStage& m : s.members) {
        if (const std::string* t = first_unsupported_splitter(m)) return t;
    }
    return nullptr;
}

// Gives nullptr exactly when normalizer_supported gives true. The two must stay in step, since
// build_tokenizer reports by this one and register_added_tokens decides by the other whether to
// run the normaliser.
const std::string* first_unsupported_normalizer(const NormalizerStage& s) {
    if (s.type == NormalizerStage::Type::UNSUPPORTED) return &s.tag;
    for (const NormalizerStage& m : s.members) {
        if (const std::string* t = first_unsupported_normalizer(m)) return t;
    }
    return nullptr;
}

// Registration of the added tokens (ids, lists, maps) and the two match sets.
void register_added_tokens(TokenizerState& state, const std::vector<ExtraTokenEntry>& entries) {
    ExtraTokenTable& table = state.added;
    const bool wordpiece = state.model.type == ModelStage::Type::WORDPIECE;
    auto model_id = [&](const std::string& content) -> std::optional<std::uint32_t> {
        if (!wordpiece) return std::nullopt;
        const std::uint32_t e = state.model.wordpiece.vocab.find(content);
        if (e == Vocabulary::NONE) return std::nullopt;
        return state.model.wordpiece.vocab.id(e);
    };
    // Contents the vocabulary lacks are numbered from its size on, or from 0 when the model is not
    // WordPiece. With 100 entries, a content the vocabulary has as 7 gets 7, two new ones get 100
    // and 101, and a repeat of the first new one gets 100 again through content_to_id.
    std::uint64_t next_id = wordpiece ? state.model.wordpiece.vocab.size() : 0;
    std::unordered_set<std::string> special_contents;
    for (const ExtraTokenEntry& e : entries) {
        // The id the file gives is only compared with the vocabulary's, silently.
        if (e.special && !e.content.empty() && special_contents.insert(e.content).second) {
            // insert reports true the first time a content is seen, so specials holds one entry
            // per content, with the flags of its first special entry.
            table.specials.push_back(e);
        }
        // Skipping here keeps an empty content from using up a number of next_id and from becoming
        // a pattern in the match sets.
        if (e.content.empty()) continue;
        std::uint32_t id = 0;
        if (auto known = table.content_to_id.find(e.content); known != table.content_to_id.end()) {
            id = known->second;
        } else if (auto in_vocab = model_id(e.content)) {
            id = *in_vocab;
        } else {
            id = static_cast<std::uint32_t>(next_id++);
        }
        table.content_to_id[e.content] = id;
        // When two entries share an id, the later one replaces the earlier in this map.
        table.id_to_entry[id] = e;
        // A content already recorded as special stays out of non_specials, whatever flag this
        // entry carries.
        if (!special_contents.count(e.content)) table.non_specials.push_back(e);
    }
    // A normaliser with an unsupported stage is not run. Tokens marked normalized then go into
    // neither match set, while the others are still added to raw_set.
    const bool can_normalize = !state.normalizer || normalizer_supported(*state.normalizer);
    NormalizedText pattern;
    // The patterns are added in a second pass, specials first. By then each listed content has an
    // entry in content_to_id, which is why at() needs no test.
    for (const auto* list : {&table.specials, &table.non_specials}) {
        for (const ExtraTokenEntry& e : *list) {
            const std::uint32_t id = table.content_to_id.at(e.content);
            if (!e.normalized) {
                table.raw_set.add(e.content, id);
            } else if (!state.normalizer) {
                table.normalized_set.add(e.content, id);
            } else if (can_normalize) {
                // The pattern stored is the token as the normaliser leaves it, so that it has the
                // form of normalised text: with a lowercasing normaliser, `[ENT]` is added as
                // `[ent]`.
                run_normalizer(*state.normalizer, e.content, nullptr, 0, pattern);
                table.normalized_set.add(pattern.text, id);
            }
        }
    }
    table.raw_set.finish();
    table.normalized_set.finish();
}

// The path must be exactly these two keys, so a "vocab" that lies deeper in the model, or under
// another member, is built into the tree as usual.
bool is_model_vocab(std::span<const std::string_view> key_path) {
    return key_path.size() == 2 && key_path[0] == "model" && key_path[1] == "vocab";
}

// The model's vocabulary is left out of the tree and read by read_unbuilt_vocab: the one parse
// either gives the tree or the error the whole tree would give, so a failed load costs no more
// memory than a good one.
Result<TextTokenizer, TokenizerError> build_tokenizer(std::string_view doc) {
    // Alignments and vocabulary offsets are 32-bit.
    if (doc.size() >= 0xFFFFFFFFULL) return fail(TokenizerError{"tokenizer file too large"});
    // Checked before parsing, so that the vocabulary keys and token contents are taken from valid
    // UTF-8.
    if (!utf8::is_valid(doc)) return fail(TokenizerError{"stream did not contain valid UTF-8"});
    auto parsed = json::parse_document(doc, MAX_NESTING, is_model_vocab);
    if (!parsed) return fail(TokenizerError{parsed.error().describe()});
    const Value& root = parsed.value();
    Ctx ctx(doc);
    if (root.kind != Kind::OBJECT) {
        wrong_type(ctx, root, "struct Tokenizer");
        return fail(TokenizerError{*ctx.error()});
    }
    auto state = std::make_unique<TokenizerState>();
    bool have_model = false;
    std::vector<ExtraTokenEntry> entries;
    // Members are taken in file order, and the first bad one ends the load. A repeated member is
    // read again and replaces the earlier value; where null is allowed it clears that value, which
    // is what the reset() calls do.
    for (const json::Member& m : root.members) {
        const Value& v = m.value;
        bool ok = true;
        if (m.key == "version") {
            std::string version;
            // A file without a version member is accepted, while a version that is present must be
            // the string 1.0.
            ok = get_string(ctx, v, version);
            if (ok && version != "1.0") ok = ctx.fail_plain("Unknown tokenizer version '" + version + "'");
        } else if (m.key == "truncation") {
            if (v.kind == Kind::NUL) {
                state->truncation.reset();
            } else {
                TruncationSettings t;
                ok = read_truncation(ctx, v, t);
                if (ok) state->truncation = t;
            }
        } else if (m.key == "padding") {
            if (v.kind == Kind::NUL) {
                state->padding.reset();
            } else {
                PaddingSettings p;
                ok = read_padding(ctx, v, p);
                if (ok) state->padding = std::move(p);
            }
        } else if (m.key == "added_tokens") {
            ok = read_added_tokens(ctx, v, entries);
        } else if (m.key == "normalizer") {
            if (v.kind == Kind::NUL) {
                state->normalizer.reset();
            } else {
                NormalizerStage s;
                ok = read_normalizer(ctx, v, s);
                if (ok) state->normalizer = std::move(s);
            }
        } else if (m.key == "pre_tokenizer") {
            if (v.kind == Kind::NUL) {
                state->pre_tokenizer.reset();
            } else {
                SplitterStage s;
                ok = read_splitter(ctx, v, s);
                if (ok) state->pre_tokenizer = std::move(s);
            }
        } else if (m.key == "model") {
            // There is no null branch for the model: a null matches no variant and fails, as does
            // any other value that is not an object.
            ok = read_stage(ctx, v, MODEL_TAGS, "model", read_model_as, state->model);
            have_model = have_model || ok;
        } else if (m.key == "post_processor") {
            if (v.kind == Kind::NUL) {
                state->post_processor.reset();
            } else {
                PostProcessorStage s;
                ok = read_post_processor(ctx, v, s);
                if (ok) state->post_processor = std::move(s);
            }
        } else if (m.key == "decoder") {
            if (v.kind == Kind::NUL) {
                state->decoder.reset();
            } else {
                DecoderStage s;
                ok = read_decoder(ctx, v, s);
                if (ok) state->decoder = std::move(s);
            }
        } else {
            // Not a member of a tokenizer file: the object cannot go on here.
            ok = ctx.fail(colon_after_key(doc, m.key_offset), "expected `,` or `}`");
        }
        // The dereference relies on each reader having recorded an error before it returned false,
        // and a new reader must keep to that.
        if (!ok) return fail(TokenizerError{*ctx.error()});
    }
    if (!have_model) return fail(TokenizerError{"Model missing."});

    // A recognised stage that cannot be run does not fail the load. The first one found is written
    // to state->unsupported, in the order normaliser, pre-tokeniser, model, and the empty() tests
    // below keep a later one from replacing it.
    if (state->normalizer) {
        if (const std::string* tag = first_unsupported_normalizer(*state->normalizer)) {
            state->unsupported = "normalizer `" + *tag + "` is not supported";
        }
    }
    if (state->unsupported.empty() && state->pre_tokenizer) {
        if (const std::string* tag = first_unsupported_splitter(*state->pre_tokenizer)) {
            state->unsupported = "pre-tokenizer `" + *tag + "` is not supported";
        }
    }
    if (state->unsupported.empty() && state->model.type != ModelStage::Type::WORDPIECE) {
        state->unsupported = "model `" + state->model.tag + "` is not supported";
    }
    // This has to wait until all members are read: the ids depend on the model's vocabulary and
    // the patterns on the normaliser, and either may come after added_tokens in the file.
    register_added_tokens(*state, entries);
    return TextTokenizer(std::move(state));
}

}  // namespace

// Turns failed allocations into error values. length_error is caught beside bad_alloc because the
// standard containers throw it when asked for more than their max_size().
Result<TextTokenizer, TokenizerError> load_tokenizer_json(std::string_view document) {
    try {
        return build_tokenizer(document);
    } catch (const std::bad_alloc&) {
        return fail(TokenizerError{"out of memory while reading the tokenizer file"});
    } catch (const std::length_error&) {
        return fail(TokenizerError{"out of memory while reading the tokenizer file"});
    }
}

Result<TextTokenizer, TokenizerError> load_tokenizer_file(const std::string& path) {
    auto file = open_regular_file(path);
    if (!file) return fail(TokenizerError{file.error().message});
    // The file's bytes in memory of their own (WorkingAllocator), at least 2 MiB of it once it is
    // a mapping of its own, so that it is advised for huge pages: read into fresh 4 KiB pages, a
    // 2 MB file costs about 8 ms of page faults, in one huge page 0.2 to 3 ms.
    std::vector<char, WorkingAllocator<char>> image;
    try {
        const std::size_t size = file->size();
        // Reserving first lets resize work within this capacity without a second allocation. A
        // file that reaches OWN_MAPPING_BYTES but is smaller than HUGE_PAGE_BYTES gets the whole
        // HUGE_PAGE_BYTES, and a file below OWN_MAPPING_BYTES is left to resize.
        if (size >= page_memory::OWN_MAPPING_BYTES) image.reserve(std::max(size, page_memory::HUGE_PAGE_BYTES));
        image.resize(size);
    } catch (const std::exception&) {
        // bad_alloc or length_error, worded as the other whole-file reads word them.
        return fail(TokenizerError{"file too large to hold in memory"});
    }
    // read_all gets a bare pointer with no length, so image must already have been resized to the
    // file's size.
    if (auto read = file->read_all(image.data()); !read) return fail(TokenizerError{read.error().message});
    // image is freed when this function returns, so nothing kept in the TokenizerState may be a
    // view into the document; strings have to be copied out while loading.
    return load_tokenizer_json(std::string_view(image.data(), image.size()));
}
