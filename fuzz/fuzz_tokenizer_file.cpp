// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// load_tokenizer_json on arbitrary bytes: must return a tokenizer or an error, never crash. A
// UTF-8 document that does not parse as a whole tree fails with exactly the tree's error,
// although the loader never builds its vocabulary as a tree. A tokenizer that loads must then
// encode a few texts without crashing, every encoding it returns must have members of one
// length, and encode_ids must give exactly its ids (or the same error), whatever settings and
// added tokens the document holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "tokenizer/tokenizer.h"

namespace {

void check(const TokenEncoding& e, std::size_t text_size) {
    const std::size_t n = e.ids.size();
    if (e.type_ids.size() != n || e.tokens.size() != n || e.word_indices.size() != n || e.offsets.size() != n ||
        e.special_tokens_mask.size() != n || e.attention_mask.size() != n) {
        std::abort();
    }
    for (const TokenOffsets& o : e.offsets) {
        if (o.start > o.end || o.end > text_size) std::abort();
    }
    for (const TokenEncoding& o : e.overflow) check(o, text_size);
}

void encode_and_check(const TextTokenizer& t, std::string_view text, bool special) {
    auto e = encode_text(t, text, special);
    if (e) check(e.value(), text.size());
    auto ids = encode_ids(t, text, special);
    if (ids.ok() != e.ok()) std::abort();
    if (ids ? ids.value() != e.value().ids : ids.error().message != e.error().message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    auto loaded = load_tokenizer_json(doc);
    if (utf8::is_valid(doc)) {
        const auto tree = json::parse_document(doc, 127);
        if (!tree && (loaded || loaded.error().message != tree.error().describe())) std::abort();
    }
    if (!loaded) return 0;
    TextTokenizer& t = loaded.value();
    for (std::string_view text : {std::string_view(""), std::string_view("Hello, [SEP] w\xC3\xB6rld \xE4\xB8\xAD!"),
                                  std::string_view("  a  [CLS]b")}) {
        for (bool special : {true, false}) encode_and_check(t, text, special);
    }
    TruncationSettings s;
    s.max_length = 3;
    s.stride = 1;
    if (set_truncation(t, s)) encode_and_check(t, "one two three four five six", true);
    return 0;
}
