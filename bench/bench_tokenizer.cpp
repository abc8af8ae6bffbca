// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Tokenizer throughput and working memory on 5 MiB texts (the service's largest text), one
// thread: English prose and the pathological kinds whose cost must stay linear. Each kind runs
// three ways:
//   full/<kind>   encode_text with the service's settings (every member, overflow windows);
//   ids/<kind>    encode_ids with the service's settings, as the service runs it (it stops once
//                 the 510 kept tokens are known, where it provably can);
//   whole/<kind>  encode_ids without truncation: every byte of the text tokenised, ids only.
// Counters: bytes_per_second (MB/s = 1e6 bytes per second of CPU time), peak_per_byte (the
// largest number of heap bytes held at once during one call, above what was held before it,
// plus the most bytes of working-buffer mappings held at once, divided by the text's bytes;
// the result is included; the two peaks may not coincide, so this is an upper bound) and
// tokens.
// The tokenizer file is the shared bge-small-en fixture (or $TOKENIZER_JSON).
//   load/<name>   load_tokenizer_file on each shared tokenizer file present (bge-small-en,
//                 30,522 entries; bert-base-multilingual-cased, 119,547), every load into fresh
//                 memory as at start-up; counters entries and file_bytes.
//
//   bench_tokenizer [--benchmark_filter=prose] [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/tokenizer.h"
#include "common/page_memory.h"

// Heap accounting for the peak_per_byte counter: every operator new and delete of the process
// goes through these (the tokenizer allocates only through the standard containers).
namespace {
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const std::size_t live = heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = heap_peak.load();
    while (live > peak && !heap_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    heap_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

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

// Words of exactly 100 letters (the per-word limit of the BERT files) drawn at random, so that
// no word is a vocabulary entry and every one is split into many pieces.
std::string limit_words() {
    std::string out;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    while (out.size() + 101 <= TEXT_BYTES) {
        for (int k = 0; k < 100; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            out.push_back(static_cast<char>('a' + (state >> 33) % 26));
        }
        out.push_back(' ');
    }
    return out;
}

struct Kind {
    const char* name;
    std::string (*make)();
};

const Kind KINDS[] = {
    {"prose", [] { return repeat_to_size(PROSE); }},
    {"one_word", [] { return std::string(TEXT_BYTES, 'a'); }},
    {"limit_words", limit_words},
    {"punctuation", [] { return repeat_to_size(".,;:!?-()[]{}'\"/\\$%&*+<=>@^_`|~#"); }},
    {"cjk", [] { return repeat_to_size(code_points(0x4E00, 4096, 5)); }},
    {"combining_marks", [] { return repeat_to_size(code_points(0x0300, 0x70)); }},
    {"spacing_marks", [] { return repeat_to_size("\xF0\x9D\x85\xA5\xF0\x9D\x85\xAD"); }},
    {"whitespace", [] { return repeat_to_size(" \t\n\r \xE3\x80\x80\xC2\xA0"); }},
    {"added_tokens", [] { return repeat_to_size("[SEP][CLS] [MASK]"); }},
    {"added_token_near_misses", [] { return repeat_to_size("[SE[CL[MAS["); }},
    {"accented_latin", [] { return repeat_to_size("Ça été très différent à Zürich, Åland et Øresund. "); }},
};

const char* const LOAD_FILES[] = {"bge-small-en", "bert-base-multilingual-cased"};

std::string shared_tokenizer_path(const char* name) {
    return std::string(EMBED_SOURCE_DIR "/../shared/fixtures/tokenizers/") + name + "/tokenizer.json";
}

std::unique_ptr<TextTokenizer> load(bool truncate) {
    const char* env = std::getenv("TOKENIZER_JSON");
    const std::string path = env ? env : shared_tokenizer_path("bge-small-en");
    auto loaded = load_tokenizer_file(path);
    if (!loaded) return nullptr;
    auto t = std::make_unique<TextTokenizer>(std::move(loaded.value()));
    clear_padding(*t);
    std::optional<TruncationSettings> s;
    if (truncate) {
        s.emplace();
        s->max_length = 512;
    }
    if (!set_truncation(*t, s)) return nullptr;
    return t;
}

const TextTokenizer* service_tokenizer() {
    static const std::unique_ptr<TextTokenizer> t = load(true);
    return t.get();
}

const TextTokenizer* untruncated_tokenizer() {
    static const std::unique_ptr<TextTokenizer> t = load(false);
    return t.get();
}

enum class Path { FULL, IDS, WHOLE };

std::size_t token_count(const TokenEncoding& e) {
    std::size_t n = e.ids.size();
    for (const TokenEncoding& o : e.overflow) n += o.ids.size();
    return n;
}

void run(benchmark::State& state, Path path, const std::string* text) {
    const TextTokenizer* t = path == Path::WHOLE ? untruncated_tokenizer() : service_tokenizer();
    if (!t) {
        state.SkipWithError("tokenizer file not found (set TOKENIZER_JSON)");
        return;
    }
    std::size_t tokens = 0;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = heap_live.load();
        heap_peak.store(before);
        const std::size_t mapped_before = page_memory::mapped_bytes();
        page_memory::reset_peak();
        if (path == Path::FULL) {
            auto r = encode_text(*t, *text, true);
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                return;
            }
            tokens = token_count(r.value());
            benchmark::DoNotOptimize(r);
        } else {
            auto r = encode_ids(*t, *text, true);
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                return;
            }
            tokens = r.value().size();
            benchmark::DoNotOptimize(r);
        }
        peak = std::max(peak, heap_peak.load() - before + page_memory::peak_mapped_bytes() - mapped_before);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text->size());
}

void load_file(benchmark::State& state, const std::string& path) {
    std::size_t entries = 0;
    for (auto _ : state) {
        auto loaded = load_tokenizer_file(path);
        if (!loaded) {
            state.SkipWithError(loaded.error().message.c_str());
            return;
        }
        entries = loaded.value().vocab_size();
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

}  // namespace

int main(int argc, char** argv) {
    // Only the files present (the shared fixtures live outside the project).
    for (const char* name : LOAD_FILES) {
        const std::string path = shared_tokenizer_path(name);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        benchmark::RegisterBenchmark((std::string("load/") + name).c_str(), load_file, path)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
    }
    std::vector<std::string> texts;
    texts.reserve(std::size(KINDS));
    for (const Kind& k : KINDS) texts.push_back(k.make());
    const std::pair<const char*, Path> paths[] = {{"full", Path::FULL}, {"ids", Path::IDS}, {"whole", Path::WHOLE}};
    for (const auto& [prefix, path] : paths) {
        for (std::size_t i = 0; i < std::size(KINDS); ++i) {
            const std::string name = std::string(prefix) + "/" + KINDS[i].name;
            benchmark::RegisterBenchmark(name.c_str(), run, path, &texts[i])->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
