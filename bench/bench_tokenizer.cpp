// encode_text on 5 MiB texts (the service's largest text) with the service's settings, one
// thread: English prose and the pathological kinds whose cost must stay linear. Reports bytes
// per second. The tokenizer file is the shared bge-small-en fixture (or $TOKENIZER_JSON).
//
//   bench_tokenizer [--benchmark_filter=prose] [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/utf8.h"
#include "tokenizer/tokenizer.h"

namespace {

constexpr std::size_t TEXT_BYTES = 5 * 1024 * 1024;

const char* const PROSE =
    "It was the best of times, it was the worst of times; the committee met on Tuesday to discuss "
    "the quarterly budget, which had grown by 12.5% since last year. Dr. Smith's proposal -- a new "
    "library wing with 3,000 shelves -- was approved unanimously, although several members asked "
    "whether the city's older buildings (some dating from 1887) deserved attention first. \"We can't "
    "do everything at once,\" she said, \"but we can start.\" Meanwhile, researchers at the university "
    "published results suggesting that tokenization, normalization and embedding pipelines behave "
    "predictably on ordinary English text.\n";

std::string repeat_to_size(const std::string& unit) {
    std::string out;
    out.reserve(TEXT_BYTES + unit.size());
    while (out.size() + unit.size() <= TEXT_BYTES) out += unit;
    return out;
}

std::string code_points(char32_t first, char32_t count, char32_t step = 1) {
    std::string unit;
    for (char32_t k = 0; k < count; ++k) utf8::append_code_point(unit, first + k * step);
    return unit;
}

const TextTokenizer* shared_tokenizer() {
    static std::unique_ptr<TextTokenizer> tokenizer = [] {
        const char* env = std::getenv("TOKENIZER_JSON");
        const std::string path = env ? env : EMBED_SOURCE_DIR "/../shared/fixtures/tokenizers/bge-small-en/tokenizer.json";
        auto loaded = load_tokenizer_file(path);
        if (!loaded) return std::unique_ptr<TextTokenizer>();
        auto t = std::make_unique<TextTokenizer>(std::move(loaded.value()));
        clear_padding(*t);
        TruncationSettings s;
        s.max_length = 512;
        if (!set_truncation(*t, s)) return std::unique_ptr<TextTokenizer>();
        return t;
    }();
    return tokenizer.get();
}

void run(benchmark::State& state, const std::string& text) {
    const TextTokenizer* t = shared_tokenizer();
    if (!t) {
        state.SkipWithError("tokenizer file not found (set TOKENIZER_JSON)");
        return;
    }
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto r = encode_text(*t, text, true);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        tokens = r.value().ids.size();
        for (const auto& o : r.value().overflow) tokens += o.ids.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

#define TEXT_BENCH(name, make)                    \
    void name(benchmark::State& state) {          \
        static const std::string text = make;     \
        run(state, text);                         \
    }                                             \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)

TEXT_BENCH(bench_encode_prose, repeat_to_size(PROSE));
TEXT_BENCH(bench_encode_one_word, std::string(TEXT_BYTES, 'a'));
TEXT_BENCH(bench_encode_punctuation, repeat_to_size(".,;:!?-()[]{}'\"/\\$%&*+<=>@^_`|~#"));
TEXT_BENCH(bench_encode_cjk, repeat_to_size(code_points(0x4E00, 4096, 5)));
TEXT_BENCH(bench_encode_combining_marks, repeat_to_size(code_points(0x0300, 0x70)));
TEXT_BENCH(bench_encode_spacing_marks, repeat_to_size("\xF0\x9D\x85\xA5\xF0\x9D\x85\xAD"));
TEXT_BENCH(bench_encode_whitespace, repeat_to_size(" \t\n\r \xE3\x80\x80\xC2\xA0"));
TEXT_BENCH(bench_encode_added_tokens, repeat_to_size("[SEP][CLS] [MASK]"));
TEXT_BENCH(bench_encode_added_token_near_misses, repeat_to_size("[SE[CL[MAS["));
TEXT_BENCH(bench_encode_accented_latin, repeat_to_size("Ça été très différent à Zürich, Åland et Øresund. "));

}  // namespace

BENCHMARK_MAIN();
