#include "tokenizer/bert_stages.h"

#include <algorithm>

#include "tokenizer/utf8_chars.h"

namespace {

// One normalisation pass over a piece. The four steps run per character, fused: each character
// goes through clean, CJK spacing, decomposition and lowercase before the next one is read. Only
// canonical ordering looks across characters: characters of non-zero combining class wait in
// `pending` until the next starter and are then emitted sorted by class (stable). Nonspacing
// marks are removed before they would wait: removing some members of a stably sorted run leaves
// the others in the order sorting them alone would give. A mark of class 0 is still a starter
// and ends the run before it is removed.
class BertNormalizerPass {
public:
    BertNormalizerPass(const BertNormalizerSettings& settings, NormalizedText& out)
        : clean_(settings.clean_text),
          cjk_(settings.handle_chinese_chars),
          strip_(settings.strip_accents.value_or(settings.lowercase)),
          lower_(settings.lowercase),
          out_(out) {}

    void run(std::string_view in, const std::uint32_t* in_origin, std::uint32_t base) {
        const auto* s = reinterpret_cast<const unsigned char*>(in.data());
        const std::size_t n = in.size();
        out_.clear();
        out_.text.reserve(n);
        out_.origin.reserve(n);
        std::size_t i = 0;
        while (i < n) {
            const unsigned char b = s[i];
            const std::uint32_t origin = in_origin ? in_origin[i] : base + static_cast<std::uint32_t>(i);
            if (b < 0x80) {
                ++i;
                char c = static_cast<char>(b);
                if (clean_) {
                    if (b == '\t' || b == '\n' || b == '\r') {
                        c = ' ';
                    } else if (b < 0x20 || b == 0x7F) {
                        continue;
                    }
                }
                if (!pending_.empty()) flush();
                if (lower_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
                out_.text.push_back(c);
                out_.origin.push_back(origin);
                continue;
            }
            std::size_t len = 0;
            const char32_t cp = utf8_chars::decode(s, i, len);
            i += len;
            character(cp, origin);
        }
        if (!pending_.empty()) flush();
    }

private:
    struct Waiting {
        std::uint8_t combining_class;
        char32_t cp;
        std::uint32_t origin;
    };

    void character(char32_t cp, std::uint32_t origin) {
        std::uint16_t f = cache_.flags(cp);
        if (clean_) {
            if (f & unicode::CLEAN_REMOVED) return;
            if (f & unicode::WHITESPACE) {
                cp = U' ';
                f = unicode::WHITESPACE;
            }
        }
        if (cjk_ && (f & unicode::CJK)) {
            decompose(U' ', unicode::WHITESPACE, origin);
            decompose(cp, f, origin);
            decompose(U' ', unicode::WHITESPACE, origin);
            return;
        }
        decompose(cp, f, origin);
    }

    void decompose(char32_t cp, std::uint16_t f, std::uint32_t origin) {
        if (!strip_) {
            lowercase(cp, f, origin);
            return;
        }
        if (!(f & unicode::HAS_DECOMPOSITION)) {
            order(cp, f, origin);
            return;
        }
        char32_t parts[unicode::MAX_DECOMPOSITION];
        const std::size_t count = unicode::canonical_decomposition(cp, parts);
        for (std::size_t k = 0; k < count; ++k) order(parts[k], cache_.flags(parts[k]), origin);
    }

    void order(char32_t cp, std::uint16_t f, std::uint32_t origin) {
        if (!(f & unicode::NONZERO_COMBINING_CLASS)) {
            if (!pending_.empty()) flush();
            if (!(f & unicode::NONSPACING_MARK)) lowercase(cp, f, origin);
            return;
        }
        if (f & unicode::NONSPACING_MARK) return;
        pending_.push_back(Waiting{unicode::combining_class(cp), cp, origin});
    }

    void flush() {
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Waiting& a, const Waiting& b) { return a.combining_class < b.combining_class; });
        for (const Waiting& w : pending_) lowercase(w.cp, cache_.flags(w.cp), w.origin);
        pending_.clear();
    }

    void lowercase(char32_t cp, std::uint16_t f, std::uint32_t origin) {
        if (lower_ && (f & unicode::HAS_LOWERCASE)) {
            char32_t mapped[unicode::MAX_LOWERCASE];
            const std::size_t count = unicode::lowercase_mapping(cp, mapped);
            for (std::size_t k = 0; k < count; ++k) emit(mapped[k], origin);
            return;
        }
        emit(cp, origin);
    }

    void emit(char32_t cp, std::uint32_t origin) {
        char bytes[4];
        const std::size_t len = utf8_chars::encode(cp, bytes);
        out_.text.append(bytes, len);
        out_.origin.insert(out_.origin.end(), len, origin);
    }

    const bool clean_;
    const bool cjk_;
    const bool strip_;
    const bool lower_;
    NormalizedText& out_;
    unicode::CharFlagsCache cache_;
    std::vector<Waiting> pending_;
};

bool push_unknown(const WordPieceModel& model, std::size_t word_bytes, std::vector<WordToken>& out) {
    const std::uint32_t unk = model.vocab.find(model.unk_token);
    if (unk == Vocabulary::NONE) return false;
    out.push_back(WordToken{model.vocab.id(unk), model.vocab.text(unk), 0, static_cast<std::uint32_t>(word_bytes)});
    return true;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void bert_normalize(const BertNormalizerSettings& settings, std::string_view in, const std::uint32_t* in_origin,
                    std::uint32_t base, NormalizedText& out) {
    BertNormalizerPass pass(settings, out);
    pass.run(in, in_origin, base);
}

bool wordpiece_tokenize(const WordPieceModel& model, std::string_view word, std::vector<WordToken>& out) {
    const std::size_t b = word.size();
    // Characters counted only up to the limit + 1: a longer word is the unknown token at once.
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < b && chars <= model.max_input_chars_per_word; ++i) {
        if (!is_continuation_byte(word[i])) ++chars;
    }
    if (chars > model.max_input_chars_per_word) return push_unknown(model, b, out);

    const std::size_t first_token = out.size();
    std::size_t start = 0;
    while (start < b) {
        // No vocabulary entry is longer than the longest key, so longer candidates are skipped
        // without a lookup; the first candidate tried is the longest one that could match.
        const std::size_t longest =
            start == 0 ? model.vocab.longest_key() : model.vocab.longest_continuation();
        std::size_t end = b;
        if (end - start > longest) {
            end = start + longest;
            while (end > start && is_continuation_byte(word[end])) --end;
        }
        std::uint32_t found = Vocabulary::NONE;
        while (end > start) {
            const std::string_view candidate = word.substr(start, end - start);
            found = start == 0 ? model.vocab.find(candidate) : model.vocab.find_continuation(candidate);
            if (found != Vocabulary::NONE) break;
            end = utf8_chars::previous_start(word, end);
        }
        if (found == Vocabulary::NONE) {
            out.resize(first_token);
            return push_unknown(model, b, out);
        }
        out.push_back(WordToken{model.vocab.id(found), model.vocab.text(found), static_cast<std::uint32_t>(start),
                                static_cast<std::uint32_t>(end)});
        start = end;
    }
    return true;
}
