// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// encode_text: added tokens, normalisation, pre-tokenisation, WordPiece, truncation,
// post-processing and padding; plus the two adjustments made after loading.

#include <algorithm>
#include <new>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/utf8.h"
#include "tokenizer/tokenizer_state.h"

void run_normalizer(const NormalizerStage& stage, std::string_view in, const std::uint32_t* in_origin,
                    std::uint32_t base, NormalizedText& out) {
    if (stage.type == NormalizerStage::Type::BERT) {
        bert_normalize(stage.bert, in, in_origin, base, out);
        return;
    }
    // SEQUENCE: each member reads what the previous one wrote.
    out.clear();
    out.monotone = in_origin == nullptr;
    out.text.assign(in);
    out.origin.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out.origin[i] = in_origin ? in_origin[i] : base + static_cast<std::uint32_t>(i);
    }
    NormalizedText next;
    for (const NormalizerStage& member : stage.members) {
        out.materialize();
        run_normalizer(member, out.text, out.origin.data(), 0, next);
        std::swap(out, next);
    }
}

namespace {

bool splits_words(const SplitterStage& s) {
    if (s.type == SplitterStage::Type::BERT) return true;
    return std::any_of(s.members.begin(), s.members.end(), splits_words);
}

// Post-processor types that encoding cannot apply.
const char* unsupported_post_processor(const PostProcessorStage& p) {
    if (p.type == PostProcessorStage::Type::ROBERTA) return "RobertaProcessing";
    if (p.type == PostProcessorStage::Type::BYTE_LEVEL) return "ByteLevel";
    for (const PostProcessorStage& m : p.members) {
        if (const char* name = unsupported_post_processor(m)) return name;
    }
    return nullptr;
}

// f(column) for each per-token column of e.
template <typename Encoding, typename F>
void for_each_column(Encoding& e, F&& f) {
    std::apply([&](auto&... column) { (f(column), ...); }, e.columns());
}

// f(column of a, same column of b) for each per-token column.
template <typename F>
void for_each_column(TokenEncoding& a, const TokenEncoding& b, F&& f) {
    auto ca = a.columns();
    const auto cb = b.columns();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(ca), std::get<I>(cb)), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(ca)>>{});
}

// One token's values, in the order of TokenEncoding::columns().
using TokenRow = std::tuple<std::uint32_t, std::uint32_t, std::string_view, std::optional<std::uint32_t>, TokenOffsets,
                            std::uint8_t, std::uint8_t>;

void push_token(TokenEncoding& e, std::uint32_t id, std::string_view text, std::optional<std::uint32_t> word,
                TokenOffsets offsets, std::uint32_t type_id, std::uint8_t special) {
    const TokenRow row{id, type_id, text, word, offsets, special, std::uint8_t{1}};
    auto columns = e.columns();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_assert(sizeof...(I) == std::tuple_size_v<decltype(columns)>, "a value for every column");
        static_assert((std::is_same_v<std::tuple_element_t<I, TokenRow>,
                                      typename std::remove_reference_t<std::tuple_element_t<I, decltype(columns)>>::value_type> &&
                       ...),
                      "values in the order of the columns");
        (std::get<I>(columns).push_back(std::get<I>(row)), ...);
    }(std::make_index_sequence<std::tuple_size_v<TokenRow>>{});
}

void reserve_tokens(TokenEncoding& e, std::size_t n) {
    for_each_column(e, [n](auto& column) { column.reserve(n); });
}

// Inserts the tokens of `front` before those of e and appends those of `back`, in place.
void wrap_tokens(TokenEncoding& e, const TokenEncoding& front, const TokenEncoding& back) {
    for_each_column(e, front, [](auto& column, const auto& f) { column.insert(column.begin(), f.begin(), f.end()); });
    for_each_column(e, back, [](auto& column, const auto& b) { column.insert(column.end(), b.begin(), b.end()); });
}

void append_range(TokenEncoding& out, const TokenEncoding& in, std::size_t begin, std::size_t end) {
    for_each_column(out, in, [&](auto& dst, const auto& src) {
        dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(begin), src.begin() + static_cast<std::ptrdiff_t>(end));
    });
}

// Removes the first n tokens of e.
void drop_front(TokenEncoding& e, std::size_t n) {
    for_each_column(e, [n](auto& column) { column.erase(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(n)); });
}

// The layout a "BertProcessing" or "TemplateProcessing" post-processor gives a single sequence,
// item by item: on_sequence(type_id) where the sequence's tokens go, on_special(ids, tokens,
// type_id) for the tokens of a special item. Fails, at the first item in order that cannot be
// laid out, on a template that names a missing special token or places sequence B.
template <typename OnSequence, typename OnSpecial>
bool walk_single_layout(const PostProcessorStage& p, OnSequence&& on_sequence, OnSpecial&& on_special,
                        std::string& error) {
    if (p.type == PostProcessorStage::Type::BERT) {
        on_special(std::span(&p.cls_id, 1), std::span(&p.cls_text, 1), std::uint32_t{0});
        on_sequence(std::uint32_t{0});
        on_special(std::span(&p.sep_id, 1), std::span(&p.sep_text, 1), std::uint32_t{0});
        return true;
    }
    for (const TemplateItem& item : p.single) {
        if (item.is_sequence) {
            if (item.sequence_b) {
                error = "Template error: the single template uses sequence B";
                return false;
            }
            on_sequence(item.type_id);
            continue;
        }
        const SpecialTokenGroup* g = p.find_group(item.special_name);
        if (!g) {
            error = "Template error: special token `" + item.special_name + "` is not defined";
            return false;
        }
        on_special(std::span<const std::uint32_t>(g->ids), std::span<const std::string>(g->tokens), item.type_id);
    }
    return true;
}

// The tokens a post-processor puts around a single sequence, when that is all it does:
// "BertProcessing", or a template whose single form has exactly one sequence, A.
struct SequenceWrapping {
    TokenEncoding front;
    TokenEncoding back;
    std::uint32_t type_id = 0;  // of the sequence's tokens
};
enum class Wraps { YES, NO, FAILED };

Wraps sequence_wrapping(const PostProcessorStage& p, SequenceWrapping& w, std::string& error) {
    if (p.type == PostProcessorStage::Type::BERT) {
        push_token(w.front, p.cls_id, p.cls_text, std::nullopt, TokenOffsets{}, 0, 1);
        push_token(w.back, p.sep_id, p.sep_text, std::nullopt, TokenOffsets{}, 0, 1);
        return Wraps::YES;
    }
    if (p.type != PostProcessorStage::Type::TEMPLATE) return Wraps::NO;
    const auto is_a = [](const TemplateItem& item) { return item.is_sequence; };
    if (std::count_if(p.single.begin(), p.single.end(), is_a) != 1) return Wraps::NO;
    const auto a = std::find_if(p.single.begin(), p.single.end(), is_a);
    if (a->sequence_b) return Wraps::NO;
    for (auto it = p.single.begin(); it != p.single.end(); ++it) {
        if (it == a) continue;
        const SpecialTokenGroup* g = p.find_group(it->special_name);
        if (!g) {
            error = "Template error: special token `" + it->special_name + "` is not defined";
            return Wraps::FAILED;
        }
        TokenEncoding& side = it < a ? w.front : w.back;
        for (std::size_t k = 0; k < g->ids.size(); ++k) {
            push_token(side, g->ids[k], g->tokens[k], std::nullopt, TokenOffsets{}, it->type_id, 1);
        }
    }
    w.type_id = a->type_id;
    return Wraps::YES;
}

// Extra room reserved in each window for the tokens a post-processor adds.
constexpr std::size_t RESERVE_SLACK = 4;

// Where assembled tokens go. Without windows, into one encoding. With windows (truncation to
// the right with a stride below the limit), each window of the truncation: window k holds
// tokens [k * step, k * step + limit), and windows are made until one reaches the last token.
// The tokens of the open window are first staged in a few plain columns (one capacity check
// per token, and they stay in cache); a window is built from them with block copies when the
// next token shows it is complete, or at the end. Its last `limit - step` tokens (the stride)
// then move to the front of the staging columns, to start the next window.
class TokenSink {
public:
    // Token texts, word indices and offsets are wanted.
    static constexpr bool DETAILS = true;

    explicit TokenSink(std::size_t expected_tokens) { windows_.emplace_back(); reserve_tokens(windows_[0], expected_tokens); }
    // expected_tokens bounds the room staged at first, so that a large limit from a file does
    // not reserve memory no text will use.
    TokenSink(std::size_t limit, std::size_t step, std::size_t expected_tokens)
        : windowed_(true), limit_(limit), step_(step) {
        reserve_tokens(staged_, std::min(limit, expected_tokens));
    }

    void push(std::uint32_t id, std::string_view text, std::uint32_t word, TokenOffsets offsets) {
        ++count_;
        if (!windowed_) {
            push_token(windows_[0], id, text, word, offsets, 0, 0);
            return;
        }
        if (staged_.ids.size() == limit_) close_window();
        push_token(staged_, id, text, word, offsets, 0, 0);
    }

    std::size_t count() const { return count_; }
    bool windowed() const { return windowed_; }
    // Every token is kept (in the encoding or its overflow): tokenisation never stops early.
    bool full() const { return false; }

    // Windowed: builds every window already post-processed, with w's tokens around its own
    // (instead of inserting them afterwards, which would move every token once more).
    void wrap_windows(const SequenceWrapping* w) { wrapping_ = w; }

    // The first window is the encoding, the rest its overflow.
    TokenEncoding finish() {
        if (windowed_) close_window();
        TokenEncoding main = std::move(windows_[0]);
        main.overflow.reserve(windows_.size() - 1);
        for (std::size_t k = 1; k < windows_.size(); ++k) main.overflow.push_back(std::move(windows_[k]));
        return main;
    }

private:
    // Makes the staged tokens a window (with room for the post-processor's tokens, so that
    // adding them does not reallocate) and keeps the stride's tokens staged.
    void close_window() {
        const std::size_t n = staged_.ids.size();
        TokenEncoding& w = windows_.emplace_back();
        if (wrapping_) {
            reserve_tokens(w, wrapping_->front.ids.size() + n + wrapping_->back.ids.size());
            append_range(w, wrapping_->front, 0, wrapping_->front.ids.size());
            const std::size_t first = w.ids.size();
            append_range(w, staged_, 0, n);
            std::fill(w.type_ids.begin() + static_cast<std::ptrdiff_t>(first), w.type_ids.end(), wrapping_->type_id);
            append_range(w, wrapping_->back, 0, wrapping_->back.ids.size());
        } else {
            reserve_tokens(w, n + RESERVE_SLACK);
            append_range(w, staged_, 0, n);
        }
        if (n < limit_) {
            drop_front(staged_, n);  // the last window
            return;
        }
        drop_front(staged_, step_);
    }

    bool windowed_ = false;
    std::size_t limit_ = 0;
    std::size_t step_ = 1;
    std::size_t count_ = 0;
    // Windowed: the tokens of the open window.
    TokenEncoding staged_;
    const SequenceWrapping* wrapping_ = nullptr;
    std::vector<TokenEncoding> windows_;
};

// Where the ids alone go: one column, and a count after which further tokens cannot change the
// result (tokenisation then stops).
class IdSink {
public:
    static constexpr bool DETAILS = false;

    IdSink(std::vector<std::uint32_t>& ids, std::size_t stop_after) : ids_(ids), stop_after_(stop_after) {}
    void push(std::uint32_t id, std::string_view, std::uint32_t, TokenOffsets) { ids_.push_back(id); }
    bool full() const { return ids_.size() > stop_after_; }

private:
    std::vector<std::uint32_t>& ids_;
    const std::size_t stop_after_;
};

// One call's working state: the input text, the buffers reused from piece to piece, and the
// tokens being assembled (in a TokenSink or an IdSink). Tokens leave in text order and none is
// taken back, so the tokens pushed when the sink reports itself full are those a complete run
// would have pushed first.
template <typename Sink>
class Encoder {
public:
    Encoder(const TokenizerState& state, std::string_view text, Sink& sink)
        : state_(state), text_(text), split_(state.pre_tokenizer && splits_words(*state.pre_tokenizer)), out_(sink) {
        norm_.aligned = Sink::DETAILS;
        unk_entry_ = state.model.wordpiece.vocab.find(state.model.wordpiece.unk_token);
        cjk_cuts_ = state.normalizer && state.normalizer->type == NormalizerStage::Type::BERT &&
                    state.normalizer->bert.handle_chinese_chars;
    }

    // Steps 1 to 6: the tokens of the whole text.
    bool tokenize() {
        AddedTokenScanner scanner(state_.added.raw_set, state_.added, text_);
        std::size_t pos = 0;
        for (AddedTokenMatch m; scanner.next(m);) {
            if (m.start > pos && !raw_piece(pos, m.start)) return false;
            if (!added_token(m.id, TokenOffsets{m.start, m.end})) return false;
            pos = m.end;
        }
        if (pos < text_.size() && !raw_piece(pos, text_.size())) return false;
        return true;
    }

    // After tokenize() returned false: true when the sink was full (not an error).
    bool stopped() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    // Each of the steps below returns false to end the run: on an error (error_ set), or when the
    // sink is full.
    bool added_token(std::uint32_t id, TokenOffsets span) {
        std::string_view content;
        if constexpr (Sink::DETAILS) {
            const auto it = state_.added.id_to_entry.find(id);
            if (it != state_.added.id_to_entry.end()) content = it->second.content;
        }
        out_.push(id, content, word_index_++, span);
        return !out_.full();
    }

    // A long raw piece is normalised and split in chunks that end where a word ends whatever
    // follows, so that the normalised text and its alignment stay small and in cache (and an
    // early stop leaves the rest of the text untouched): just after an ASCII whitespace or
    // punctuation byte, or, when the normaliser puts spaces around CJK ideographs, just after
    // one of U+4E00 to U+9FFF. That changes nothing when words are split at whitespace and
    // punctuation and no normalised added token could span the cut: these characters normalise
    // to themselves (or a space), are words or word ends, and end any canonical reordering run.
    static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 16;

    //
    // Under the same conditions a run of is_dropped_space bytes makes no token and ends the words
    // on both sides of it (a space has no combining class, so no reordering crosses it): such runs
    // between chunks are skipped a word at a time, and a chunk is also cut where such a run of
    // at least CUT_SPACES bytes starts.
    static constexpr std::size_t CUT_SPACES = 64;

    bool raw_piece(std::size_t begin, std::size_t end) {
        if (!split_ || !state_.added.normalized_set.empty()) return raw_chunk(begin, end);
        const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
        for (;;) {
            begin = skip_dropped_spaces(s, begin, end);
            if (begin == end) return true;
            if (const std::size_t after = end - begin > CHUNK_BYTES ? long_word_end(begin, end) : begin;
                after > begin) {
                // The word [begin, after) is the unknown token, whatever its characters.
                out_.push(state_.model.wordpiece.vocab.id(unk_entry_), {}, word_index_++, TokenOffsets{});
                if (out_.full()) return false;
                begin = after;
                continue;
            }
            std::size_t cut = std::min(end, begin + CHUNK_BYTES);
            const std::size_t spaces = long_space_run(s, begin, cut);
            if (spaces < cut) {
                cut = spaces;
            } else if (cut < end) {
                // The last word end in the chunk, so that a long word after it starts a chunk of
                // its own (where long_word_end sees it); past the chunk when it has none.
                std::size_t back = cut;
                while (back > begin && !word_ends_before(back)) --back;
                if (back > begin) {
                    cut = back;
                } else {
                    while (cut < end && !word_ends_before(cut)) ++cut;
                }
            }
            if (!raw_chunk(begin, cut)) return false;
            begin = cut;
        }
    }

    // The ids alone: when the word starting at `begin` (a chunk start, so a word start) is longer
    // than max_input_chars_per_word characters once normalised, it is the unknown token whatever
    // its characters, and only where it ends matters. Its end is found on the input characters
    // with what each becomes when normalised on its own (remembered by code point): the word
    // goes on through characters that become no whitespace or punctuation (or nothing), and is
    // taken as ended only before an ASCII whitespace or punctuation byte that ends a word
    // whatever came before (word_ends_before), before a CJK ideograph that the normaliser puts
    // spaces around, or at the end of the piece. That is exact because the normaliser works
    // character by character but for canonical reordering, which only moves marks within the
    // word. Returns the end, or begin when the word is shorter or its end is not of that kind.
    std::size_t long_word_end(std::size_t begin, std::size_t end) {
        if constexpr (Sink::DETAILS) {
            return begin;
        } else {
            if (unk_entry_ == Vocabulary::NONE) return begin;
            const std::uint64_t limit = state_.model.wordpiece.max_input_chars_per_word;
            const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
            std::uint64_t chars = 0;
            std::size_t i = begin;
            while (i < end) {
                std::size_t len = 1;
                const char32_t cp = s[i] < 0x80 ? s[i] : utf8::decode(s, i, len);
                const WordCharacter c = word_character(cp);
                if (!c.continues) {
                    if (chars <= limit) return begin;
                    if (s[i] < 0x80) return word_ends_before(i + 1) ? i : begin;
                    return cjk_cuts_ && cp >= 0x4E00 && cp <= 0x9FFF ? i : begin;
                }
                chars += c.chars;
                // A word that stays short over many bytes (characters that become nothing) is
                // left to the usual path after a bounded look.
                if (chars <= limit && i - begin > 64 * (limit + 1)) return begin;
                i += len;
            }
            return chars > limit ? end : begin;
        }
    }

    // What one character becomes when normalised on its own, for long_word_end.
    struct WordCharacter {
        char32_t cp = 0xFFFFFFFF;
        bool continues = false;  // it becomes no whitespace or punctuation (possibly nothing)
        std::uint8_t chars = 0;  // how many characters it becomes
    };
    static constexpr std::size_t WORD_CHARACTER_ENTRIES = 4096;

    WordCharacter word_character(char32_t cp) {
        if (word_characters_.empty()) word_characters_.resize(WORD_CHARACTER_ENTRIES + 2);
        // Hangul syllables (11,172) would mostly evict one another. Each decomposes by formula
        // into two letters, or three when it has a final consonant, so one of each kind stands
        // for all.
        const bool hangul = cp >= 0xAC00 && cp <= 0xD7A3;
        const std::size_t slot = !hangul ? cp & (WORD_CHARACTER_ENTRIES - 1)
                                         : WORD_CHARACTER_ENTRIES + ((cp - 0xAC00) % 28 != 0 ? 1 : 0);
        if (hangul) cp = (cp - 0xAC00) % 28 != 0 ? 0xAC01 : 0xAC00;
        WordCharacter& w = word_characters_[slot];
        if (w.cp == cp) return w;
        char bytes[4];
        const std::size_t n = utf8::encode(cp, bytes);
        std::string_view normalized(bytes, n);
        if (state_.normalizer) {
            probe_.aligned = false;
            run_normalizer(*state_.normalizer, normalized, nullptr, 0, probe_);
            probe_.materialize();
            normalized = probe_.text;
        }
        w.cp = cp;
        w.continues = true;
        w.chars = 0;
        const auto* t = reinterpret_cast<const unsigned char*>(normalized.data());
        for (std::size_t k = 0; k < normalized.size();) {
            std::size_t len = 1;
            const char32_t c = utf8::decode(t, k, len);
            const std::uint16_t f = c < 0x80 ? 0 : unicode::char_flags(c);
            const bool splits = c < 0x80 ? ASCII_SPLIT_CLASSES.of[c] != 0
                                         : (f & (unicode::WHITESPACE | unicode::PUNCTUATION)) != 0;
            if (splits) w.continues = false;
            ++w.chars;
            k += len;
        }
        return w;
    }

    // Start of the first run of at least CUT_SPACES is_dropped_space bytes in s[begin, end) that
    // lies wholly before end, or end. Found by testing one byte in every CUT_SPACES / 2: a run
    // that long covers two of them, and each hit is then measured.
    static std::size_t long_space_run(const unsigned char* s, std::size_t begin, std::size_t end) {
        constexpr std::size_t STEP = CUT_SPACES / 2;
        for (std::size_t probe = begin + STEP - 1; probe + STEP < end; probe += STEP) {
            if (!is_dropped_space(s[probe]) || !is_dropped_space(s[probe + STEP])) continue;
            std::size_t first = probe;
            while (first > begin && is_dropped_space(s[first - 1])) --first;
            if (skip_dropped_spaces(s, first, end) - first >= CUT_SPACES) return first;
        }
        return end;
    }

    // True when a word ends at byte cut of the text, whatever comes after it.
    bool word_ends_before(std::size_t cut) const {
        const auto last = static_cast<unsigned char>(text_[cut - 1]);
        if (last < 0x80) return ASCII_SPLIT_CLASSES.of[last] != 0 && last != 0x0B && last != 0x0C;
        if (!cjk_cuts_ || cut < 3) return false;
        // The last character is U+4E00 to U+9FFF: lead byte E4 (second byte B8 to BF) to E9.
        const auto lead = static_cast<unsigned char>(text_[cut - 3]);
        return (lead >= 0xE5 && lead <= 0xE9) || (lead == 0xE4 && static_cast<unsigned char>(text_[cut - 2]) >= 0xB8);
    }

    bool raw_chunk(std::size_t begin, std::size_t end) {
        const std::string_view piece = text_.substr(begin, end - begin);
        const auto base = static_cast<std::uint32_t>(begin);
        if (state_.normalizer) {
            run_normalizer(*state_.normalizer, piece, nullptr, base, norm_);
        } else {
            norm_.clear();
            norm_.text.assign(piece);
            norm_.identity = true;
            norm_.base = base;
        }
        if (norm_.text.empty()) return true;
        matches_.clear();
        find_added_tokens(state_.added.normalized_set, state_.added, norm_.text, matches_);
        std::size_t pos = 0;
        for (const AddedTokenMatch& m : matches_) {
            if (m.start > pos && !normalized_piece(pos, m.start)) return false;
            if (!added_token(m.id, span(m.start, m.end))) return false;
            pos = m.end;
        }
        if (pos < norm_.text.size() && !normalized_piece(pos, norm_.text.size())) return false;
        return true;
    }

    bool normalized_piece(std::size_t begin, std::size_t end) {
        if (!split_) return word(begin, end);
        bool ok = true;
        bert_split(std::string_view(norm_.text).substr(begin, end - begin), [&](std::size_t a, std::size_t b) {
            ok = word(begin + a, begin + b);
            return ok;
        });
        return ok;
    }

    bool word(std::size_t begin, std::size_t end) {
        const WordPieceModel& model = state_.model.wordpiece;
        const std::string_view text = std::string_view(norm_.text).substr(begin, end - begin);
        // Most words are vocabulary entries, and the greedy search tries the whole word first:
        // one lookup gives the single token. (A word of at most max_input_chars_per_word bytes has
        // at most that many characters, so it is not the unknown token for its length.)
        if (text.size() <= model.max_input_chars_per_word) {
            const std::uint32_t found = model.vocab.find(text);
            if (found != Vocabulary::NONE) {
                out_.push(model.vocab.id(found), model.vocab.text(found), word_index_++, span(begin, end));
                return !out_.full();
            }
        }
        // A single character that is not an entry has no shorter candidate: the unknown token.
        if (text.size() == utf8::length_from_lead(static_cast<unsigned char>(text[0]))) {
            if (unk_entry_ == Vocabulary::NONE) {
                error_ = "WordPiece error: Missing [UNK] token from the vocabulary";
                return false;
            }
            out_.push(model.vocab.id(unk_entry_), model.vocab.text(unk_entry_), word_index_++, span(begin, end));
            return !out_.full();
        }
        pieces_.clear();
        if (!wordpiece_tokenize(model, text, pieces_)) {
            error_ = "WordPiece error: Missing [UNK] token from the vocabulary";
            return false;
        }
        const std::uint32_t index = word_index_++;
        for (const WordToken& t : pieces_) {
            out_.push(t.id, t.text, index, span(begin + t.start, begin + t.end));
        }
        return !out_.full();
    }

    // Input span of normalised bytes [begin, end): from the first to the end of the last input
    // character that produced them (canonical reordering can move characters, hence min/max).
    TokenOffsets span(std::size_t begin, std::size_t end) const {
        if constexpr (!Sink::DETAILS) return TokenOffsets{};
        if (norm_.identity) return TokenOffsets{norm_.base + begin, norm_.base + end};
        std::uint32_t lo = norm_.origin[begin];
        std::uint32_t hi = norm_.origin[end - 1];
        for (std::size_t i = norm_.monotone ? end : begin; i < end; ++i) {
            const std::uint32_t o = norm_.origin[i];
            lo = std::min(lo, o);
            hi = std::max(hi, o);
        }
        const std::size_t hi_end = hi + utf8::length_from_lead(static_cast<unsigned char>(text_[hi]));
        return TokenOffsets{lo, hi_end};
    }

    const TokenizerState& state_;
    const std::string_view text_;
    const bool split_;
    bool cjk_cuts_ = false;
    std::uint32_t unk_entry_ = Vocabulary::NONE;
    Sink& out_;
    std::uint32_t word_index_ = 0;
    NormalizedText norm_;
    AddedTokenMatches matches_;
    std::vector<WordToken> pieces_;
    std::vector<WordCharacter> word_characters_;
    NormalizedText probe_;
    std::string error_;
};

// Whether step 7 can cut more than limit (> 0) tokens with the settings t; the error when not.
bool can_cut(const TruncationSettings& t, std::size_t limit, std::string& error) {
    if (t.strategy == TruncationStrategy::ONLY_SECOND) {
        error = "Truncation error: Second sequence not provided";
        return false;
    }
    if (t.stride >= limit) {
        // Windows would not advance. set_truncation refuses such settings; a file may hold them.
        error = "Truncation error: stride " + std::to_string(t.stride) + " is not below the maximum length " +
                std::to_string(limit);
        return false;
    }
    return true;
}

// Step 7. limit: the number of tokens that may stay.
bool truncate(const TruncationSettings& t, std::size_t limit, TokenEncoding& e, std::string& error) {
    const std::size_t n = e.ids.size();
    if (limit == 0) {
        TokenEncoding all = std::move(e);
        e = TokenEncoding{};
        e.overflow.push_back(std::move(all));
        return true;
    }
    if (n <= limit) return true;
    if (!can_cut(t, limit, error)) return false;
    const std::size_t stride = static_cast<std::size_t>(t.stride);
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    if (t.direction == TruncationDirection::RIGHT) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = std::min(start + limit, n);
            windows.emplace_back(start, end);
            if (end == n) break;
            start = end - stride;
        }
    } else {
        std::size_t end = n;
        for (;;) {
            const std::size_t start = end > limit ? end - limit : 0;
            windows.emplace_back(start, end);
            if (start == 0) break;
            end = start + stride;
        }
    }
    std::vector<TokenEncoding> overflow(windows.size() - 1);
    for (std::size_t w = 1; w < windows.size(); ++w) {
        // Room for the post-processor's tokens too, so that adding them does not reallocate.
        reserve_tokens(overflow[w - 1], windows[w].second - windows[w].first + RESERVE_SLACK);
        append_range(overflow[w - 1], e, windows[w].first, windows[w].second);
    }
    // The kept window into buffers of its own size, releasing the full-length ones.
    TokenEncoding kept;
    reserve_tokens(kept, windows[0].second - windows[0].first + RESERVE_SLACK);
    append_range(kept, e, windows[0].first, windows[0].second);
    e = std::move(kept);
    e.overflow = std::move(overflow);
    return true;
}

bool post_process(const PostProcessorStage& p, TokenEncoding& e, std::string& error) {
    switch (p.type) {
        case PostProcessorStage::Type::BERT:
        case PostProcessorStage::Type::TEMPLATE: {
            SequenceWrapping w;
            switch (sequence_wrapping(p, w, error)) {
                case Wraps::YES:
                    if (p.type == PostProcessorStage::Type::TEMPLATE) {
                        std::fill(e.type_ids.begin(), e.type_ids.end(), w.type_id);
                    }
                    wrap_tokens(e, w.front, w.back);
                    return true;
                case Wraps::FAILED: return false;
                case Wraps::NO: break;
            }
            TokenEncoding out;
            const auto on_sequence = [&](std::uint32_t type_id) {
                const std::size_t first = out.ids.size();
                append_range(out, e, 0, e.ids.size());
                std::fill(out.type_ids.begin() + static_cast<std::ptrdiff_t>(first), out.type_ids.end(), type_id);
            };
            const auto on_special = [&](std::span<const std::uint32_t> ids, std::span<const std::string> tokens,
                                        std::uint32_t type_id) {
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    push_token(out, ids[k], tokens[k], std::nullopt, TokenOffsets{}, type_id, 1);
                }
            };
            if (!walk_single_layout(p, on_sequence, on_special, error)) return false;
            out.overflow = std::move(e.overflow);
            e = std::move(out);
            return true;
        }
        case PostProcessorStage::Type::SEQUENCE:
            for (const PostProcessorStage& m : p.members) {
                if (!post_process(m, e, error)) return false;
            }
            return true;
        case PostProcessorStage::Type::ROBERTA:
        case PostProcessorStage::Type::BYTE_LEVEL: break;
    }
    error = "post-processor is not supported";
    return false;
}

// Length of an encoding of n tokens after padding.
std::size_t padded_length(const PaddingSettings& p, std::size_t n) {
    std::size_t target = n;
    if (p.fixed) target = std::max(target, static_cast<std::size_t>(p.fixed_length));
    if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0) {
        const auto m = static_cast<std::size_t>(*p.pad_to_multiple_of);
        if (target % m != 0) target += m - target % m;
    }
    return target;
}

void pad(const PaddingSettings& p, TokenEncoding& e) {
    const std::size_t count = padded_length(p, e.ids.size()) - e.ids.size();
    if (count == 0) return;
    TokenEncoding padding;
    for (std::size_t k = 0; k < count; ++k) {
        push_token(padding, p.pad_id, p.pad_token, std::nullopt, TokenOffsets{}, p.pad_type_id, 1);
    }
    std::fill(padding.attention_mask.begin(), padding.attention_mask.end(), std::uint8_t{0});
    if (p.left) {
        append_range(padding, e, 0, e.ids.size());
        padding.overflow = std::move(e.overflow);
        e = std::move(padding);
    } else {
        append_range(e, padding, 0, count);
    }
}

// Padding settings come from the file and are not bounded there: a fixed length of 10^19 tokens
// loads. Encoding refuses padding that asks for more than these, rather than growing until memory
// runs out (the padded encodings, overflow windows included, are built whole).
constexpr std::uint64_t MAX_PADDED_LENGTH = std::uint64_t{1} << 16;
constexpr std::uint64_t MAX_PADDING_TEXT_BYTES = std::uint64_t{1} << 24;

std::optional<TokenizerError> padding_refusal(const PaddingSettings& p) {
    // The longest encoding padding may make of a shorter one: the fixed length, or one short of
    // the multiple.
    std::uint64_t asked = p.fixed ? p.fixed_length : 0;
    if (p.pad_to_multiple_of) asked = std::max(asked, *p.pad_to_multiple_of);
    if (asked > MAX_PADDED_LENGTH) {
        return TokenizerError{"Encoding error: padding to " + std::to_string(asked) + " tokens is over the limit of " +
                              std::to_string(MAX_PADDED_LENGTH)};
    }
    if (asked * p.pad_token.size() > MAX_PADDING_TEXT_BYTES) {
        return TokenizerError{"Encoding error: padding to " + std::to_string(asked) + " tokens of " +
                              std::to_string(p.pad_token.size()) + " bytes is over the limit of " +
                              std::to_string(MAX_PADDING_TEXT_BYTES) + " bytes"};
    }
    return std::nullopt;
}

// The checks made before any text is tokenised; the error, or nothing when encoding can go on.
// known_valid: the text is a utf8::ValidText, already checked.
std::optional<TokenizerError> refusal(const TokenizerState& state, std::string_view text, bool add_special_tokens,
                                      bool known_valid = false) {
    if (!state.unsupported.empty()) return TokenizerError{"Encoding error: " + state.unsupported};
    if (add_special_tokens && state.post_processor) {
        if (const char* name = unsupported_post_processor(*state.post_processor)) {
            return TokenizerError{std::string("Encoding error: post-processor `") + name + "` is not supported"};
        }
    }
    if (state.padding) {
        if (auto refused = padding_refusal(*state.padding)) return refused;
    }
    // Alignments are 32-bit byte offsets.
    if (text.size() >= 0xFFFFFFFFULL) return TokenizerError{"Encoding error: text too long"};
    if (!known_valid && !utf8::is_valid(text)) return TokenizerError{"Encoding error: text is not valid UTF-8"};
    return std::nullopt;
}

// Step 7's limit: how many tokens truncation lets stay (meaningful with truncation settings).
std::size_t truncation_limit(const TokenizerState& state, bool add_special_tokens) {
    if (!state.truncation) return 0;
    const std::size_t reserve = add_special_tokens && state.post_processor ? state.post_processor->reserve() : 0;
    const std::uint64_t max_length = state.truncation->max_length;
    const std::uint64_t wide = reserve > 0 ? (max_length > reserve ? max_length - reserve : 0) : max_length;
    return wide > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(wide);
}

Result<TokenEncoding, TokenizerError> encode(const TokenizerState& state, std::string_view text,
                                             bool add_special_tokens) {
    if (auto refused = refusal(state, text, add_special_tokens)) return fail(std::move(*refused));
    std::string error;
    const std::size_t limit = truncation_limit(state, add_special_tokens);
    const TruncationSettings* t = state.truncation ? &*state.truncation : nullptr;
    const bool windowed = t && t->direction == TruncationDirection::RIGHT && t->strategy != TruncationStrategy::ONLY_SECOND &&
                          limit > 0 && t->stride < limit && limit < SIZE_MAX / 2;
    // English prose has about one token per 4.5 bytes; reserving for one per 4 avoids most
    // regrowth (pages reserved but never written cost nothing).
    const std::size_t expected_tokens = text.size() / 4 + 8;
    TokenSink sink = windowed ? TokenSink(limit, limit - static_cast<std::size_t>(t->stride), expected_tokens)
                              : TokenSink(expected_tokens);
    // The usual post-processor only puts tokens around the sequence: the windows are then built
    // with them. (When it would fail, it runs, and fails, after tokenisation as usual.)
    SequenceWrapping wrapping;
    bool wrapped = false;
    if (windowed && add_special_tokens && state.post_processor) {
        std::string unused;
        wrapped = sequence_wrapping(*state.post_processor, wrapping, unused) == Wraps::YES;
        if (wrapped) sink.wrap_windows(&wrapping);
    }
    Encoder<TokenSink> encoder(state, text, sink);
    if (!encoder.tokenize()) return fail(TokenizerError{encoder.error()});
    TokenEncoding encoding = sink.finish();
    if (t && !windowed && !truncate(*t, limit, encoding, error)) return fail(TokenizerError{error});

    if (state.post_processor && add_special_tokens && !wrapped) {
        // Type ids are already 0 everywhere.
        for (TokenEncoding& o : encoding.overflow) {
            if (!post_process(*state.post_processor, o, error)) return fail(TokenizerError{error});
        }
        if (!post_process(*state.post_processor, encoding, error)) return fail(TokenizerError{error});
    }
    if (state.padding) {
        for (TokenEncoding& o : encoding.overflow) pad(*state.padding, o);
        pad(*state.padding, encoding);
    }
    return encoding;
}

// Steps 7 to 9 on the ids alone.
bool post_process_ids(const PostProcessorStage& p, std::vector<std::uint32_t>& ids, std::string& error) {
    if (p.type == PostProcessorStage::Type::SEQUENCE) {
        for (const PostProcessorStage& m : p.members) {
            if (!post_process_ids(m, ids, error)) return false;
        }
        return true;
    }
    if (p.type != PostProcessorStage::Type::BERT && p.type != PostProcessorStage::Type::TEMPLATE) {
        error = "post-processor is not supported";
        return false;
    }
    // The layout's shape first: the tokens in front of the first sequence, all the others, and
    // how many times the sequence occurs.
    std::size_t front = 0;
    std::size_t rest = 0;
    std::size_t sequences = 0;
    const auto count_sequence = [&](std::uint32_t) { ++sequences; };
    const auto count_special = [&](std::span<const std::uint32_t> special, std::span<const std::string>,
                                   std::uint32_t) { (sequences == 0 ? front : rest) += special.size(); };
    if (!walk_single_layout(p, count_sequence, count_special, error)) return false;
    const std::size_t n = ids.size();
    if (sequences == 1) {
        // The usual layout: the ids move up by the tokens in front of them, inside the capacity
        // reserved for them, so a long text's ids are neither copied to nor faulted into fresh
        // memory; then the special tokens go around them.
        ids.resize(front + n + rest);
        std::copy_backward(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n),
                           ids.begin() + static_cast<std::ptrdiff_t>(front + n));
        std::size_t at = 0;
        const auto place_sequence = [&](std::uint32_t) { at += n; };
        const auto place_special = [&](std::span<const std::uint32_t> special, std::span<const std::string>,
                                       std::uint32_t) {
            std::copy(special.begin(), special.end(), ids.begin() + static_cast<std::ptrdiff_t>(at));
            at += special.size();
        };
        return walk_single_layout(p, place_sequence, place_special, error);
    }
    std::vector<std::uint32_t> out;
    out.reserve(front + rest + sequences * n);
    const auto on_sequence = [&](std::uint32_t) { out.insert(out.end(), ids.begin(), ids.end()); };
    const auto on_special = [&](std::span<const std::uint32_t> special, std::span<const std::string>, std::uint32_t) {
        out.insert(out.end(), special.begin(), special.end());
    };
    if (!walk_single_layout(p, on_sequence, on_special, error)) return false;
    ids = std::move(out);
    return true;
}

Result<std::vector<std::uint32_t>, TokenizerError> encode_ids_only(const TokenizerState& state, std::string_view text,
                                                                   bool add_special_tokens, bool known_valid) {
    if (auto refused = refusal(state, text, add_special_tokens, known_valid)) return fail(std::move(*refused));
    std::string error;
    const std::size_t limit = truncation_limit(state, add_special_tokens);
    const TruncationSettings* t = state.truncation ? &*state.truncation : nullptr;
    // When truncation keeps the first tokens (or none), the tokens after the first limit + 1
    // (one more shows whether anything is cut) cannot change the ids; nor can they make the call
    // fail when every word can be tokenised, that is, when the unknown token is in the
    // vocabulary. Tokenisation then stops there.
    const WordPieceModel& model = state.model.wordpiece;
    const bool words_cannot_fail = model.vocab.find(model.unk_token) != Vocabulary::NONE;
    const bool keeps_first = t && (t->direction == TruncationDirection::RIGHT || limit == 0);
    const std::size_t stop_after = keeps_first && words_cannot_fail ? limit : SIZE_MAX;

    // Tokenisation gives at most one token per byte of text (normalisation adds characters, as
    // the spaces around CJK ideographs, but no more words or pieces than the bytes they come
    // from), so the ids are not moved while they grow; pages reserved but never written cost no
    // memory.
    std::vector<std::uint32_t> ids;
    ids.reserve(std::min(text.size() + 8, stop_after == SIZE_MAX ? stop_after : stop_after + 1));
    IdSink sink(ids, stop_after);
    Encoder<IdSink> encoder(state, text, sink);
    if (!encoder.tokenize() && !encoder.stopped()) return fail(TokenizerError{encoder.error()});

    if (t) {
        const std::size_t n = ids.size();
        if (limit == 0) {
            ids.clear();
        } else if (n > limit) {
            if (!can_cut(*t, limit, error)) return fail(TokenizerError{error});
            if (t->direction == TruncationDirection::RIGHT) {
                ids.resize(limit);
            } else {
                ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n - limit));
            }
        }
    }
    if (state.post_processor && add_special_tokens && !post_process_ids(*state.post_processor, ids, error)) {
        return fail(TokenizerError{error});
    }
    if (state.padding) {
        const std::size_t count = padded_length(*state.padding, ids.size()) - ids.size();
        ids.insert(state.padding->left ? ids.begin() : ids.end(), count, state.padding->pad_id);
    }
    return ids;
}

std::string signed_difference(std::uint64_t a, std::uint64_t b) {
    if (a >= b) return std::to_string(a - b);
    std::string text(1, '-');
    text += std::to_string(b - a);
    return text;
}

TokenizerError encoding_out_of_memory() { return TokenizerError{"Encoding error: out of memory"}; }

}  // namespace

Result<TokenEncoding, TokenizerError> encode_text(const TextTokenizer& tokenizer, std::string_view text,
                                                  bool add_special_tokens) {
    return out_of_memory_is_an_error([&] { return encode(tokenizer.state(), text, add_special_tokens); },
                                     encoding_out_of_memory);
}

Result<std::vector<std::uint32_t>, TokenizerError> encode_ids(const TextTokenizer& tokenizer, std::string_view text,
                                                              bool add_special_tokens) {
    return out_of_memory_is_an_error(
        [&] { return encode_ids_only(tokenizer.state(), text, add_special_tokens, false); }, encoding_out_of_memory);
}

Result<std::vector<std::uint32_t>, TokenizerError> encode_ids(const TextTokenizer& tokenizer, utf8::ValidText text,
                                                              bool add_special_tokens) {
    return out_of_memory_is_an_error(
        [&] { return encode_ids_only(tokenizer.state(), text, add_special_tokens, true); }, encoding_out_of_memory);
}

Status<TokenizerError> set_truncation(TextTokenizer& tokenizer, const std::optional<TruncationSettings>& settings) {
    TokenizerState& state = tokenizer.state();
    if (settings) {
        const std::uint64_t reserve = state.post_processor ? state.post_processor->reserve() : 0;
        // stride >= max_length - reserve, computed without overflow or wrap-around.
        const bool too_large = settings->max_length < reserve || settings->stride >= settings->max_length - reserve;
        if (too_large) {
            return fail(TokenizerError{"tokenizer stride set to " + std::to_string(settings->stride) +
                                       ", which is greater than or equal to its effective max length of " +
                                       signed_difference(settings->max_length, reserve) + " (= " +
                                       std::to_string(settings->max_length) + " original max length - " +
                                       std::to_string(reserve) + " added special tokens), "});
        }
    }
    state.truncation = settings;
    return Ok{};
}

void clear_padding(TextTokenizer& tokenizer) { tokenizer.state().padding.reset(); }
