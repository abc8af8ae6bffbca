// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tools/model_writer.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>

#include "common/json_reader.h"
#include "embed/encoder_tensors.h"

namespace {

// Common English words and continuation pieces of the built-in tokenizer, after the special
// tokens, punctuation, letters and digits.
constexpr const char* WORDS[] = {
    "the", "of", "and", "to", "in", "is", "was", "it", "for", "on", "that", "with", "as", "by", "he", "she",
    "at", "from", "his", "her", "an", "were", "are", "which", "this", "be", "or", "have", "had", "has", "not",
    "but", "they", "their", "one", "two", "three", "first", "new", "after", "who", "been", "its", "all", "also",
    "there", "when", "into", "more", "other", "time", "would", "can", "some", "out", "up", "about", "than",
    "only", "what", "so", "if", "no", "any", "how", "where", "why", "we", "you", "your", "our", "my", "me",
    "him", "them", "us", "i", "do", "does", "did", "done", "make", "made", "take", "took", "go", "went", "come",
    "came", "see", "saw", "know", "knew", "think", "thought", "say", "said", "get", "got", "give", "gave",
    "find", "found", "tell", "told", "work", "world", "hello", "good", "great", "small", "large", "big", "long",
    "short", "high", "low", "old", "young", "early", "late", "right", "left", "best", "better", "last", "next",
    "same", "different", "year", "years", "day", "days", "week", "month", "night", "morning", "people", "man",
    "woman", "child", "children", "family", "friend", "house", "home", "city", "country", "state", "school",
    "water", "food", "book", "story", "word", "words", "name", "place", "part", "way", "life", "hand", "head",
    "eye", "eyes", "face", "door", "room", "car", "road", "street", "river", "sea", "sun", "moon", "star",
    "tree", "dog", "cat", "bird", "fish", "music", "song", "game", "team", "war", "power", "money", "market",
    "company", "business", "service", "system", "data", "model", "text", "search", "query", "document",
    "question", "answer", "problem", "result", "example", "number", "line", "point", "group", "level", "order",
    "system", "program", "computer", "language", "science", "history", "art", "law", "health", "body",
    "mind", "love", "fact", "idea", "reason", "case", "end", "side", "area", "form", "kind", "type", "use",
    "used", "using", "called", "known", "become", "became", "between", "during", "before", "under", "over",
    "through", "while", "since", "until", "against", "without", "within", "around", "each", "every", "many",
    "much", "most", "very", "well", "just", "still", "even", "back", "down", "off", "again", "here", "now",
    "then", "never", "always", "often", "quick", "brown", "fox", "jumps", "lazy", "red", "blue", "green",
    "black", "white", "open", "close", "run", "play", "read", "write", "learn", "help", "start", "stop",
    "call", "ask", "need", "want", "like", "look", "turn", "move", "live", "believe", "keep", "let", "begin",
    "seem", "show", "hear", "feel", "leave", "put", "mean", "set", "change", "follow", "should", "could",
    "may", "might", "must", "will", "shall", "these", "those", "such", "both", "few", "own", "same", "another",
    "##s", "##es", "##ed", "##ing", "##ly", "##er", "##ers", "##est", "##ion", "##tion", "##ation", "##ment",
    "##ness", "##able", "##ible", "##ful", "##less", "##al", "##ity", "##ize", "##ous", "##ive", "##ic",
    "##ist", "##ism", "##en", "##y", "##ings", "##ship", "##hood", "##ward", "##ant", "##ent", "##ence",
    "##ance", "##ery", "##ory", "##ify", "##un", "##re", "##in", "##an", "##on", "##or", "##ar", "##le",
    "##th", "##st", "##nd", "##ng", "##ch", "##sh", "##ck", "##ll", "##ss", "##te", "##ted", "##ter",
};

// The array index is the token id: the vocabulary starts with this list, added_tokens numbers it
// by loop index, and the template's entries use the literal ids 2 and 3. Reordering it means
// changing those literals too.
constexpr const char* SPECIAL_TOKENS[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};

// Only the quote and the backslash are escaped, so the text passed in must hold no control
// characters.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// xorshift64*: the writer's own generator, so the bytes never depend on a library.
class WriterRng {
public:
    // The multiplier is odd, so different seeds give different states before the zero check below.
    explicit WriterRng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {
        // Zero is a fixed point of the shifts and xors in next(): from there the generator would
        // return zero forever.
        if (state_ == 0) state_ = 1;
    }
    // The multiplication shapes only the returned value; the state keeps the unmultiplied word.
    // Any change to the shifts or constants changes the weights of all seeds.
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // Approximately standard normal: the sum of four uniform 16-bit values (Irwin-Hall, variance
    // 4/12 of the unit range), centred and scaled to unit variance. One generator call per value.
    float normal() {
        const std::uint64_t r = next();
        // The four 16-bit fields of one draw serve as the four uniform values, so the sum runs
        // from 0 to 262140.
        const double sum = static_cast<double>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48));
        // The scaled sum lies in [0, 4) with its mean near 2 and variance 1/3, hence the factor
        // sqrt(3). Results are bounded: a draw of 0 gives about -3.464, and nothing lies further
        // out.
        return static_cast<float>((sum / 65536.0 - 2.0) * 1.7320508075688772);
    }

private:
    std::uint64_t state_;
};

// Moves the exponent from bias 127 to bias 15 and cuts the mantissa from 23 bits to 10, with
// separate paths for infinity and NaN, overflow, subnormals and normal values. 1.0f has exponent
// 127, so e is 15 and the result is 0x3C00.
std::uint16_t f32_to_f16(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t exp = (x >> 23) & 0xFFu;
    std::uint32_t mant = x & 0x7FFFFFu;
    // A NaN gets a mantissa bit of its own, because an empty mantissa would read back as infinity.
    // The rest of its payload is dropped.
    if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0u));
    const int e = static_cast<int>(exp) - 127 + 15;
    // Here the magnitude is at least 65536, beyond the half range, and becomes a signed infinity.
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        // Below 2^-25, half of the smallest subnormal, everything rounds to a signed zero. Float
        // zeros and subnormals, with exponent 0, also leave here, so the implicit bit set next is
        // right for what remains.
        if (e < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000u;
        // The result counts units of 2^-24, and the shift stays within 14 to 24. For 2^-24, e is
        // -9 and the shift 23, so 0x800000 becomes 1.
        const auto shift = static_cast<std::uint32_t>(14 - e);
        std::uint32_t half = mant >> shift;
        const std::uint32_t rest = mant & ((1u << shift) - 1);
        const std::uint32_t mid = 1u << (shift - 1);
        // Ties go to the even neighbour. A carry out of 0x3FF gives 0x400, which is the encoding
        // of the smallest normal half, so it needs no special case.
        if (rest > mid || (rest == mid && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1FFFu;
    // 65520 shows the carry: half is 0x7BFF and rest exactly 0x1000, so the odd value rounds up to
    // 0x7C00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent
    return static_cast<std::uint16_t>(sign | half);
}

std::uint16_t f32_to_bf16(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    // NaNs must leave before the rounding addition, which could carry a full mantissa into the
    // sign bit. Setting 0x40 keeps the mantissa nonzero when the payload sat only in the dropped
    // low half.
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
    // Adding 0x7FFF plus the lowest kept bit carries into the upper half when the dropped half is
    // above 0x8000, or equal to it with an odd kept part. 0x3F808000 gives 0x3F80, while
    // 0x3F818000 gives 0x3F82. The largest finite floats round to infinity.
    return static_cast<std::uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// Copies the value's bytes as they lie in memory, so the output is little-endian on a
// little-endian host, which this code requires. The F32 branch of encode_values relies on the same
// thing.
template <typename T>
void append_le(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

}  // namespace

std::string_view dtype_name(WriterDtype dtype) {
    switch (dtype) {
        case WriterDtype::F32: return "F32";
        case WriterDtype::F16: return "F16";
        case WriterDtype::BF16: return "BF16";
        case WriterDtype::F64: return "F64";
    }
    // Reached only by a value outside the enumerators; encode_values returns no bytes for such a
    // value.
    return "F32";
}

std::string encode_values(const std::vector<float>& values, WriterDtype dtype) {
    std::string out;
    switch (dtype) {
        case WriterDtype::F32:
            out.resize(values.size() * 4);
            // An empty vector may return a null data(), which memcpy must not be given even for
            // zero bytes.
            if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
            break;
        case WriterDtype::F16:
            out.reserve(values.size() * 2);
            for (float v : values) append_le(out, f32_to_f16(v));
            break;
        case WriterDtype::BF16:
            out.reserve(values.size() * 2);
            for (float v : values) append_le(out, f32_to_bf16(v));
            break;
        case WriterDtype::F64:
            out.reserve(values.size() * 8);
            // Widening a float to double is exact, so F64 files hold the same values as F32 ones.
            for (float v : values) append_le(out, static_cast<double>(v));
            break;
    }
    return out;
}

// Builds the vocabulary as a list whose index is the id, then prints it. Special tokens take 0 to
// 4, punctuation 5 to 36, digits and letters 37 to 72, their "##" forms 73 to 108, and WORDS start
// at 109 with "the". Inserting an entry shifts the ids after it.
std::string small_bert_tokenizer_json() {
    std::vector<std::string> vocab(std::begin(SPECIAL_TOKENS), std::end(SPECIAL_TOKENS));
    for (char c = '!'; c <= '~'; ++c) {
        // Digits and lowercase letters are added by the loops below. Uppercase letters get no
        // entry, because the normalizer written into the document lowercases the text.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) vocab.emplace_back(1, c);
    }
    for (char c = '0'; c <= '9'; ++c) vocab.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) vocab.push_back(std::string("##") + c);
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back(std::string("##") + c);
    std::map<std::string, std::size_t> ids;
    for (std::size_t i = 0; i < vocab.size(); ++i) ids.emplace(vocab[i], i);
    for (const char* w : WORDS) {
        // WORDS repeats some entries, such as "system", and holds "i" and "##s", which are already
        // listed. Only a successful insertion appends, so ids stay free of gaps and the JSON
        // object has no duplicate keys.
        if (ids.emplace(w, vocab.size()).second) vocab.emplace_back(w);
    }

    std::string added;
    for (std::size_t i = 0; i < std::size(SPECIAL_TOKENS); ++i) {
        if (i > 0) added += ",\n";
        added += "    {\"id\": " + std::to_string(i) + ", \"content\": " + json_string(SPECIAL_TOKENS[i]) +
                 ", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, "
                 "\"special\": true}";
    }
    std::string vocab_text;
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        vocab_text += (i > 0 ? ",\n      " : "      ") + json_string(vocab[i]) + ": " + std::to_string(i);
    }
    // The id given here must be the token's index in SPECIAL_TOKENS; nothing looks it up.
    auto group = [](const char* name, std::size_t id) {
        return json_string(name) + ": {\"id\": " + json_string(name) + ", \"ids\": [" + std::to_string(id) +
               "], \"tokens\": [" + json_string(name) + "]}";
    };
    return "{\n"
           "  \"version\": \"1.0\",\n"
           "  \"truncation\": null,\n"
           "  \"padding\": null,\n"
           "  \"added_tokens\": [\n" + added + "\n  ],\n"
           "  \"normalizer\": {\"type\": \"BertNormalizer\", \"clean_text\": true, \"handle_chinese_chars\": true, "
           "\"strip_accents\": null, \"lowercase\": true},\n"
           "  \"pre_tokenizer\": {\"type\": \"BertPreTokenizer\"},\n"
           "  \"post_processor\": {\n"
           "    \"type\": \"TemplateProcessing\",\n"
           "    \"single\": [{\"SpecialToken\": {\"id\": \"[CLS]\", \"type_id\": 0}}, "
           "{\"Sequence\": {\"id\": \"A\", \"type_id\": 0}}, {\"SpecialToken\": {\"id\": \"[SEP]\", \"type_id\": 0}}],\n"
           "    \"pair\": [{\"SpecialToken\": {\"id\": \"[CLS]\", \"type_id\": 0}}, "
           "{\"Sequence\": {\"id\": \"A\", \"type_id\": 0}}, {\"SpecialToken\": {\"id\": \"[SEP]\", \"type_id\": 0}}, "
           "{\"Sequence\": {\"id\": \"B\", \"type_id\": 1}}, {\"SpecialToken\": {\"id\": \"[SEP]\", \"type_id\": 1}}],\n"
           "    \"special_tokens\": {" + group("[CLS]", 2) + ", " + group("[SEP]", 3) + "}\n"
           "  },\n"
           "  \"decoder\": {\"type\": \"WordPiece\", \"prefix\": \"##\", \"cleanup\": true},\n"
           "  \"model\": {\n"
           "    \"type\": \"WordPiece\",\n"
           "    \"unk_token\": \"[UNK]\",\n"
           "    \"continuing_subword_prefix\": \"##\",\n"
           "    \"max_input_chars_per_word\": 100,\n"
           "    \"vocab\": {\n" + vocab_text + "\n    }\n"
           "  }\n"
           "}\n";
}

// Takes the largest id rather than the number of entries, because an embedding table is indexed by
// id: ids 0, 1 and 7 need 8 rows. A vocabulary object is required, added_tokens is optional, and
// with no ids at all the count is 0.
Result<std::uint64_t, std::string> tokenizer_id_count(std::string_view tokenizer_json) {
    auto doc = json::parse_document(tokenizer_json, 128);
    if (!doc.ok()) return fail(doc.error().describe());
    std::uint64_t count = 0;
    auto note = [&count](const json::Value& id) {
        std::uint64_t v = 0;
        // Values that are not numbers or do not convert are skipped. The largest 64-bit id would
        // wrap v + 1 to 0 and leaves the count alone.
        if (id.kind == json::Kind::NUMBER && json::to_u64(id.text, v) && v + 1 > count) count = v + 1;
    };
    const json::Value* model = doc->find("model");
    const json::Value* vocab = model ? model->find("vocab") : nullptr;
    if (vocab == nullptr || vocab->kind != json::Kind::OBJECT) return fail(std::string("tokenizer has no model vocab"));
    for (const json::Member& m : vocab->members) note(m.value);
    if (const json::Value* added = doc->find("added_tokens"); added && added->kind == json::Kind::ARRAY) {
        // Added tokens may have ids beyond the model's vocabulary, and those need rows as well.
        for (const json::Value& entry : added->items) {
            if (const json::Value* id = entry.find("id")) note(*id);
        }
    }
    return count;
}

// The vocabulary size comes as an argument because recipe.vocab_size may be 0, meaning it is still
// to be counted. Pass the same number to model_tensors, or the configuration and the embedding
// table disagree.
std::string model_config_json(const ModelRecipe& s, std::uint64_t vocab_size) {
    char eps[32];
    // Seventeen significant digits bring a double back unchanged when parsed. The longest such
    // text has 24 characters, so the buffer suffices.
    std::snprintf(eps, sizeof eps, "%.17g", s.layer_norm_eps);
    const char* torch_dtype = s.dtype == WriterDtype::F32    ? "float32"
                              : s.dtype == WriterDtype::F16  ? "float16"
                              : s.dtype == WriterDtype::BF16 ? "bfloat16"
                                                             : "float64";
    return "{\n"
           "  \"_name_or_path\": \"synthetic-bge-small-en-v1.5\",\n"
           "  \"architectures\": [\"BertModel\"],\n"
           "  \"attention_probs_dropout_prob\": 0.1,\n"
           "  \"classifier_dropout\": null,\n"
           "  \"gradient_checkpointing\": false,\n"
           "  \"hidden_act\": " + json_string(s.hidden_act) + ",\n"
           "  \"hidden_dropout_prob\": 0.1,\n"
           "  \"hidden_size\": " + std::to_string(s.hidden) + ",\n"
           "  \"id2label\": {\"0\": \"LABEL_0\"},\n"
           "  \"initializer_range\": 0.02,\n"
           "  \"intermediate_size\": " + std::to_string(s.intermediate) + ",\n"
           "  \"label2id\": {\"LABEL_0\": 0},\n"
           "  \"layer_norm_eps\": " + eps + ",\n"
           "  \"max_position_embeddings\": " + std::to_string(s.positions) + ",\n"
           "  \"model_type\": \"bert\",\n"
           "  \"num_attention_heads\": " + std::to_string(s.heads) + ",\n"
           "  \"num_hidden_layers\": " + std::to_string(s.layers) + ",\n"
           "  \"pad_token_id\": 0,\n"
           "  \"position_embedding_type\": \"absolute\",\n"
           "  \"torch_dtype\": \"" + torch_dtype + "\",\n"
           "  \"transformers_version\": \"4.30.0\",\n"
           "  \"type_vocab_size\": " + std::to_string(s.type_vocab) + ",\n"
           "  \"use_cache\": true,\n"
           "  \"vocab_size\": " + std::to_string(vocab_size) + "\n"
           "}\n";
}

// All tensors draw from one generator in turn, so the values depend on the order and size of
// everything generated before them. Reordering, resizing or inserting a tensor changes the weights
// of the later ones.
std::vector<WriterTensor> model_tensors(const ModelRecipe& s, std::uint64_t vocab_size) {
    WriterRng rng(s.seed);
    const std::string prefix = s.bert_prefix ? "bert." : "";
    const std::string dtype(dtype_name(s.dtype));
    std::vector<WriterTensor> out;
    auto add = [&](const std::string& name, std::vector<std::uint64_t> shape, WriterFill fill) {
        std::uint64_t n = 1;
        for (std::uint64_t e : shape) n *= e;
        std::vector<float> values(n);
        // Values are drawn as floats whatever the dtype, so recipes differing only in dtype
        // describe the same weights before rounding.
        for (float& v : values) {
            const float z = rng.normal() * s.weight_std;
            v = fill == WriterFill::ONE_PLUS_NORMAL ? 1.0f + z : z;
        }
        out.push_back(WriterTensor{prefix + name, dtype, std::move(shape), encode_values(values, s.dtype)});
    };
    EncoderDims dims;
    dims.V = vocab_size;
    dims.H = s.hidden;
    dims.M = s.positions;
    dims.T = s.type_vocab;
    dims.I = s.intermediate;
    // The heads' total width, with the division rounded down: 384 over 12 heads gives 384, while
    // 10 over 4 would give 8. Zero heads must not reach the division.
    dims.A = s.heads == 0 ? 0 : s.heads * (s.hidden / s.heads);
    // Each part's tensors in the order the writer stores them.
    auto add_part = [&](const std::string& part_prefix, std::span<const EncoderTensor> rows) {
        // The table's row order need not be the storage order, so each position searches for its
        // row. The written fields must cover 0 to rows.size() - 1 once each: a row with a larger
        // one would be left out.
        for (std::size_t position = 0; position < rows.size(); ++position) {
            for (const EncoderTensor& t : rows) {
                if (t.written != position) continue;
                // Only the first rank extents belong to the shape.
                const auto e = t.extents(dims);
                add(part_prefix + std::string(t.name), std::vector<std::uint64_t>(e.begin(), e.begin() + t.rank), t.fill);
            }
        }
    };
    add_part("", EMBEDDING_TENSORS);
    for (std::uint64_t l = 0; l < s.layers; ++l) {
        add_part(std::string(LAYER_PREFIX) + std::to_string(l) + ".", LAYER_TENSORS);
    }
    // The extra tensors come last so that asking for them leaves the encoder's weights unchanged.
    if (s.extra_tensors) {
        std::string ids;
        for (std::uint64_t i = 0; i < s.positions; ++i) append_le(ids, static_cast<std::int64_t>(i));
        // Stored directly instead of through add(), as the elements are integers and take no
        // random draws.
        out.push_back(WriterTensor{prefix + "embeddings.position_ids", "I64", {1, s.positions}, std::move(ids)});
        add("pooler.dense.weight", {s.hidden, s.hidden}, WriterFill::NORMAL);
        add("pooler.dense.bias", {s.hidden}, WriterFill::NORMAL);
    }
    return out;
}

// The layout is an 8-byte header length, the JSON header, then the data. Nothing here compares a
// tensor's byte count with its shape and dtype, so the caller must supply matching ones.
std::string encode_safetensors(const std::vector<WriterTensor>& tensors, bool metadata) {
    std::string header = "{";
    if (metadata) header += "\"__metadata__\":{\"format\":\"pt\"}";
    std::uint64_t offset = 0;
    std::size_t data_size = 0;
    for (const WriterTensor& t : tensors) {
        // A header longer than its opening brace already has an entry, be it the metadata or a
        // tensor, so one test places every comma.
        if (header.size() > 1) header += ",";
        header += json_string(t.name) + ":{\"dtype\":" + json_string(t.dtype) + ",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i > 0) header += ',';
            header += std::to_string(t.shape[i]);
        }
        // Offsets count from the start of the data, not of the file, with the end exclusive. A 2
        // by 3 F32 tensor in first place gets [0,24], and the next one starts at 24.
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes.size()) + "]}";
        offset += t.bytes.size();
        data_size += t.bytes.size();
    }
    // Padding follows the closing brace, where JSON allows spaces. With the 8-byte length in
    // front, the data then starts at a multiple of 8 in the file.
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::string out;
    out.reserve(8 + header.size() + data_size);
    // Must be taken after the padding, since a reader finds the data at 8 plus this length.
    append_le(out, static_cast<std::uint64_t>(header.size()));
    out += header;
    for (const WriterTensor& t : tensors) out += t.bytes;
    return out;
}

Status<std::string> write_model_directory(const std::string& directory, const ModelRecipe& recipe) {
    // The tokenizer and vocabulary size are settled before the file system is touched, so a
    // tokenizer that cannot be counted leaves no directory behind. A failure later on keeps the
    // files already written.
    const std::string tokenizer = recipe.tokenizer_json.empty() ? small_bert_tokenizer_json() : recipe.tokenizer_json;
    std::uint64_t vocab = recipe.vocab_size;
    if (vocab == 0) {
        auto count = tokenizer_id_count(tokenizer);
        if (!count.ok()) return fail(std::move(count).error());
        vocab = count.value();
    }
    std::error_code ec;
    // A directory that already exists is no error; its three files are then overwritten.
    std::filesystem::create_directories(directory, ec);
    if (ec) return fail("cannot create " + directory + ": " + ec.message());
    auto write = [&](const char* name, const std::string& bytes) -> Status<std::string> {
        const std::string path = directory + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return fail("cannot open " + path + ": " + std::strerror(errno));
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes first in the condition so the file is closed even after a short write. Its
        // result matters because buffered bytes may fail only when flushed there.
        if (std::fclose(f) != 0 || !ok) return fail("cannot write " + path);
        return Ok{};
    };
    if (auto s = write("config.json", model_config_json(recipe, vocab)); !s.ok()) return s;
    if (auto s = write("tokenizer.json", tokenizer); !s.ok()) return s;
    // Uses the same resolved vocabulary size as config.json, so the word embedding rows match it.
    return write("model.safetensors", encode_safetensors(model_tensors(recipe, vocab)));
}
