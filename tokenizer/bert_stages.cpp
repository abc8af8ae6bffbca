// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tokenizer/bert_stages.h"

#include <algorithm>
#include <cstring>

#include "common/swar.h"
#include "common/utf8.h"

namespace {

// What each ASCII byte becomes under the clean and lowercase steps, for the four combinations of
// the two settings (of[clean][lower]); ASCII_REMOVED marks a byte that cleaning removes. No
// other step changes an ASCII byte.
constexpr std::uint8_t ASCII_REMOVED = 0xFF;
struct AsciiMaps {
    std::uint8_t of[2][2][128];
    constexpr AsciiMaps() : of() {
        for (int clean = 0; clean < 2; ++clean) {
            for (int lower = 0; lower < 2; ++lower) {
                for (int b = 0; b < 128; ++b) {
                    int c = b;
                    if (clean && (b < 0x20 || b == 0x7F)) c = (b == '\t' || b == '\n' || b == '\r') ? ' ' : ASCII_REMOVED;
                    if (lower && c >= 'A' && c <= 'Z') c += 'a' - 'A';
                    of[clean][lower][b] = static_cast<std::uint8_t>(c);
                }
            }
        }
    }
};
constexpr AsciiMaps ASCII_MAPS{};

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
          aligned_(out.aligned),
          out_(out) {}

    void run(std::string_view in, const std::uint32_t* in_origin, std::uint32_t base) {
        const auto* s = reinterpret_cast<const unsigned char*>(in.data());
        const std::size_t n = in.size();
        // Output is written through raw pointers into buffers sized ahead: an ASCII byte gives at
        // most one byte, any other character at most MAX_EXPANSION bytes; reserve() keeps room.
        out_.monotone = in_origin == nullptr;
        out_.identity = false;
        const std::uint8_t* ascii = ASCII_MAPS.of[clean_][lower_];
        if (in_origin == nullptr && ascii_one_to_one(ascii, s, n)) {
            // Every byte mapped to one byte at the same position: no alignment to write.
            out_.origin.clear();
            out_.identity = true;
            out_.base = base;
            return;
        }
        out_.text.resize(n + MAX_EXPANSION);
        out_.origin.resize(aligned_ ? n + MAX_EXPANSION : 0);
        length_ = 0;
        std::size_t i = 0;
        while (i < n) {
            // ASCII run: room for the whole run is there (output never outgrows input here).
            std::size_t run_end = i;
            while (run_end < n && s[run_end] < 0x80) ++run_end;
            if (run_end > i) {
                reserve(run_end - i);
                if (!pending_.empty()) flush_before(i, run_end, s);
                char* text = out_.text.data();
                std::size_t len = length_;
                if (aligned_) {
                    std::uint32_t* origin = out_.origin.data();
                    for (; i < run_end; ++i) {
                        const std::uint8_t c = ascii[s[i]];
                        if (c == ASCII_REMOVED) continue;
                        text[len] = static_cast<char>(c);
                        origin[len] = in_origin ? in_origin[i] : base + static_cast<std::uint32_t>(i);
                        ++len;
                    }
                } else {
                    for (; i < run_end; ++i) {
                        const std::uint8_t c = ascii[s[i]];
                        text[len] = static_cast<char>(c);
                        len += c != ASCII_REMOVED;
                    }
                }
                length_ = len;
                continue;
            }
            std::size_t len = 0;
            const char32_t cp = utf8::decode(s, i, len);
            const std::uint32_t origin = in_origin ? in_origin[i] : base + static_cast<std::uint32_t>(i);
            i += len;
            reserve(MAX_EXPANSION);
            remembered_character(cp, origin);
        }
        if (!pending_.empty()) flush();
        out_.text.resize(length_);
        if (aligned_) out_.origin.resize(length_);
    }

private:
    // Maps in to out_.text byte for byte and returns true when every byte is ASCII and none is
    // removed by cleaning; otherwise returns false (out_.text is then scratch).
    bool ascii_one_to_one(const std::uint8_t* ascii, const unsigned char* s, std::size_t n) {
        out_.text.resize(n);
        char* text = out_.text.data();
        std::size_t i = 0;
        // Eight bytes at a time while all are printable ASCII (0x20 to 0x7E), which only the
        // lowercase step changes (A to Z). Any other byte sends its block through the table.
        using swar::HIGH;
        using swar::ONES;
        const bool lower = lower_;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w = swar::load(s + i);
            const std::uint64_t x7f = w ^ (ONES * 0x7F);
            // Exact "some byte is >= 0x80, < 0x20 or 0x7F" tests (each lane may borrow from the
            // one below it only when a lower lane already tested positive).
            const std::uint64_t special = (w | ((w - ONES * 0x20) & ~w) | ((x7f - ONES) & ~x7f)) & HIGH;
            if (special != 0) {
                for (std::size_t k = i; k < i + 8; ++k) {
                    if (s[k] >= 0x80) return false;
                    const std::uint8_t c = ascii[s[k]];
                    if (c == ASCII_REMOVED) return false;
                    text[k] = static_cast<char>(c);
                }
                continue;
            }
            if (lower) {
                // No lane carries: every byte is below 0x7F. High bit set: byte >= 'A', byte > 'Z'.
                const std::uint64_t at_least_a = w + ONES * (0x80 - 'A');
                const std::uint64_t above_z = w + ONES * (0x7F - 'Z');
                w |= (at_least_a & ~above_z & HIGH) >> 2;
            }
            std::memcpy(text + i, &w, 8);
        }
        for (; i < n; ++i) {
            const unsigned char b = s[i];
            if (b >= 0x80) return false;
            const std::uint8_t c = ascii[b];
            if (c == ASCII_REMOVED) return false;
            text[i] = static_cast<char>(c);
        }
        return true;
    }

    // Most bytes one input character can become: two spaces around a CJK ideograph, or a
    // decomposition of up to 4 characters each lowercased to up to 3 characters of 4 bytes.
    static constexpr std::size_t MAX_EXPANSION = 2 + unicode::MAX_DECOMPOSITION * unicode::MAX_LOWERCASE * 4;

    // Most bytes a waiting character becomes: already decomposed, it is only lowercased.
    static constexpr std::size_t MAX_WAITING_BYTES = unicode::MAX_LOWERCASE * 4;

    // Makes room for `more` further bytes.
    void reserve(std::size_t more) {
        const std::size_t need = length_ + more;
        if (need <= out_.text.size()) return;
        const std::size_t size = std::max(need, out_.text.size() * 2);
        out_.text.resize(size);
        if (aligned_) out_.origin.resize(size);
    }

    // A starter (any ASCII character that survives cleaning) ends the waiting run.
    void flush_before(std::size_t i, std::size_t run_end, const unsigned char* s) {
        for (std::size_t k = i; k < run_end; ++k) {
            const bool removed = clean_ && ((s[k] < 0x20 && s[k] != '\t' && s[k] != '\n' && s[k] != '\r') || s[k] == 0x7F);
            if (!removed) {
                flush();
                reserve(run_end - i);
                return;
            }
        }
    }

    // The memo's kinds: a character that becomes bytes without releasing waiting marks (removed
    // ones included, which become none), one that releases them first, and one that must go
    // through character() every time (it waits, or becomes more bytes than an entry holds).
    static constexpr std::uint8_t MEMO_EMIT = 0;
    static constexpr std::uint8_t MEMO_RELEASE_EMIT = 1;
    static constexpr std::uint8_t MEMO_NOT_KEPT = 2;
    static constexpr std::size_t MEMO_ENTRIES = 8192;

    std::uint8_t settings_key() const { return static_cast<std::uint8_t>(clean_ | cjk_ << 1 | strip_ << 2 | lower_ << 3); }

    // character(cp, origin), through the memo: the steps of one character depend on that
    // character alone but for the waiting marks, which an entry says when to release; they are
    // recorded once by running character() itself (recording_ set) and replayed after.
    void remembered_character(char32_t cp, std::uint32_t origin) {
        if (out_.memo_settings != settings_key()) {
            out_.memo.assign(MEMO_ENTRIES, NormalizerMemoEntry{});
            out_.memo_settings = settings_key();
        }
        // Hangul syllables (11,172 of them, decomposed by formula) would mostly evict one another.
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
            character(cp, origin);
            return;
        }
        NormalizerMemoEntry& m = out_.memo[cp & (MEMO_ENTRIES - 1)];
        if (m.cp != cp) {
            m = NormalizerMemoEntry{};
            recording_ = &m;
            character(cp, 0);
            recording_ = nullptr;
            m.cp = cp;
        }
        if (m.kind == MEMO_NOT_KEPT) {
            character(cp, origin);
            return;
        }
        if (m.kind == MEMO_RELEASE_EMIT && !pending_.empty()) flush();
        std::memcpy(out_.text.data() + length_, m.bytes, m.length);
        if (aligned_) std::fill_n(out_.origin.data() + length_, m.length, origin);
        length_ += m.length;
    }

    struct Waiting {
        std::uint8_t combining_class;
        char32_t cp;
        std::uint32_t origin;
    };

    [[gnu::always_inline]] void character(char32_t cp, std::uint32_t origin) {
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

    [[gnu::always_inline]] void decompose(char32_t cp, std::uint16_t f, std::uint32_t origin) {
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

    [[gnu::always_inline]] void order(char32_t cp, std::uint16_t f, std::uint32_t origin) {
        if (!(f & unicode::NONZERO_COMBINING_CLASS)) {
            if (recording_) {
                if (recording_->kind == MEMO_EMIT) recording_->kind = MEMO_RELEASE_EMIT;
            } else if (!pending_.empty()) {
                flush();
            }
            if (!(f & unicode::NONSPACING_MARK)) lowercase(cp, f, origin);
            return;
        }
        if (f & unicode::NONSPACING_MARK) return;
        if (recording_) {
            recording_->kind = MEMO_NOT_KEPT;
            return;
        }
        pending_.push_back(Waiting{unicode::combining_class(cp), cp, origin});
    }

    // Emits the waiting characters sorted by combining class, keeping the order of equal
    // classes. Short runs (the usual one or two marks) by insertion; long runs by counting, so
    // that a text of nothing but marks costs linear time.
    void flush() {
        // Room for the waiting characters and for the character being processed.
        reserve(pending_.size() * MAX_WAITING_BYTES + MAX_EXPANSION);
        if (pending_.size() > 1) out_.monotone = false;
        const auto by_class = [](const Waiting& a, const Waiting& b) { return a.combining_class < b.combining_class; };
        if (pending_.size() <= 32) {
            for (std::size_t i = 1; i < pending_.size(); ++i) {
                const Waiting w = pending_[i];
                std::size_t j = i;
                for (; j > 0 && by_class(w, pending_[j - 1]); --j) pending_[j] = pending_[j - 1];
                pending_[j] = w;
            }
            for (const Waiting& w : pending_) lowercase(w.cp, cache_.flags(w.cp), w.origin);
        } else {
            std::size_t starts[257] = {};
            for (const Waiting& w : pending_) ++starts[w.combining_class + 1];
            for (std::size_t c = 1; c < 257; ++c) starts[c] += starts[c - 1];
            sorted_.resize(pending_.size());
            for (const Waiting& w : pending_) sorted_[starts[w.combining_class]++] = w;
            for (const Waiting& w : sorted_) lowercase(w.cp, cache_.flags(w.cp), w.origin);
        }
        pending_.clear();
    }

    [[gnu::always_inline]] void lowercase(char32_t cp, std::uint16_t f, std::uint32_t origin) {
        if (lower_ && (f & unicode::HAS_LOWERCASE)) {
            char32_t mapped[unicode::MAX_LOWERCASE];
            const std::size_t count = unicode::lowercase_mapping(cp, mapped);
            for (std::size_t k = 0; k < count; ++k) emit(mapped[k], origin);
            return;
        }
        emit(cp, origin);
    }

    [[gnu::always_inline]] void emit(char32_t cp, std::uint32_t origin) {
        if (recording_) {
            char bytes[4];
            const std::size_t len = utf8::encode(cp, bytes);
            if (recording_->length + len > NormalizerMemoEntry::MAX_BYTES) {
                recording_->kind = MEMO_NOT_KEPT;
            } else {
                std::memcpy(recording_->bytes + recording_->length, bytes, len);
                recording_->length = static_cast<std::uint8_t>(recording_->length + len);
            }
            return;
        }
        const std::size_t len = utf8::encode(cp, out_.text.data() + length_);
        if (aligned_) std::fill_n(out_.origin.data() + length_, len, origin);
        length_ += len;
    }

    const bool clean_;
    const bool cjk_;
    const bool strip_;
    const bool lower_;
    const bool aligned_;
    NormalizedText& out_;
    std::size_t length_ = 0;  // bytes written to out_
    unicode::CharFlagsCache cache_;
    std::vector<Waiting, WorkingAllocator<Waiting>> pending_;
    std::vector<Waiting, WorkingAllocator<Waiting>> sorted_;
    // Set while character() runs only to record what it does (remembered_character).
    NormalizerMemoEntry* recording_ = nullptr;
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
    // A word of at most that many bytes has at most that many characters.
    if (b > model.max_input_chars_per_word) {
        std::uint64_t chars = 0;
        for (std::size_t i = 0; i < b && chars <= model.max_input_chars_per_word; ++i) {
            if (!is_continuation_byte(word[i])) ++chars;
        }
        if (chars > model.max_input_chars_per_word) return push_unknown(model, b, out);
    }

    const std::string_view prefix = model.continuing_subword_prefix;
    if (b >= WORDPIECE_TRIE_BYTES && !prefix.empty() && !word.starts_with(prefix)) {
        if (model.trie->get(model.vocab, prefix).tokenize(model.vocab, word, out)) return true;
        return push_unknown(model, b, out);
    }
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
            end = utf8::previous_start(word, end);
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
