// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Load time and peak memory of a full-size model's weights (bge-small-en-v1.5 shape, vocabulary
// 30522: 133 MB in F32, 66 MB in F16) from a warm page cache with
// load_text_encoder, as load_model runs it (header first, each tensor read once into the encoder's
// arena or through a staging area packed into it).
//
// Counters, measured on one load in a fresh child process: peak_MB is the rise of the peak
// resident set over the resident set before the load; after_MB is what stays resident while the
// encoder lives; file_MB is the weights file's size. The argument huge_pages:0 disables
// transparent huge pages for the process (prctl PR_SET_THP_DISABLE) to show what they save.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "model/encoder_binding.h"
#include "model/model_config.h"
#include "model/tensor_buffer.h"
#include "tools/model_writer.h"

namespace {

constexpr std::uint64_t FULL_VOCAB = 30522;

// Resident and peak resident set of this process, in bytes.
std::size_t status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::size_t kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) kib = std::strtoull(line + n, nullptr, 10);
    }
    std::fclose(f);
    return kib * 1024;
}

void reset_peak_rss() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct Models {
    std::string root;
    Models() {
        char templ[] = "/tmp/bench-model-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        root = templ;
        for (WriterDtype dtype : {WriterDtype::F32, WriterDtype::F16}) {
            ModelRecipe recipe;
            recipe.dtype = dtype;
            recipe.vocab_size = FULL_VOCAB;
            if (!write_model_directory(directory(dtype), recipe).ok()) std::abort();
        }
    }
    ~Models() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string directory(WriterDtype dtype) const { return root + "/" + std::string(dtype_name(dtype)); }
};

const Models& models() {
    static const Models m;
    return m;
}

struct Memory {
    double peak = 0;   // rise of the peak resident set during the load, bytes
    double after = 0;  // rise of the resident set once loaded, bytes
};

// One load in a fresh child process, so that nothing freed by earlier loads (and kept by the
// allocator) hides the memory a load needs.
Memory measure_one_load(const std::string& dir, const ModelConfig& config) {
    ::malloc_trim(0);  // memory freed earlier in this process goes back before the child starts
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Memory m;
        const std::size_t before = status_kib("VmRSS:");
        reset_peak_rss();
        auto encoder = load_text_encoder(dir + "/model.safetensors", config);
        if (encoder.ok()) {
            m.peak = static_cast<double>(status_kib("VmHWM:") - before);
            m.after = static_cast<double>(status_kib("VmRSS:") - before);
        }
        if (::write(fds[1], &m, sizeof m) != sizeof m) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    Memory m;
    if (pid < 0 || ::read(fds[0], &m, sizeof m) != sizeof m) m = {};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return m;
}

void load_weights(benchmark::State& state, WriterDtype dtype) {
    const bool huge = state.range(0) != 0;
    ::prctl(PR_SET_THP_DISABLE, huge ? 0 : 1, 0, 0, 0);
    const std::string dir = models().directory(dtype);
    auto config = read_model_config(dir + "/config.json");
    if (!config.ok()) {
        state.SkipWithError(config.error().message.c_str());
        return;
    }
    const Memory memory = measure_one_load(dir, config.value());  // also warms the page cache
    for (auto _ : state) {
        auto encoder = load_text_encoder(dir + "/model.safetensors", config.value());
        if (!encoder.ok()) {
            state.SkipWithError(encoder.error().describe().c_str());
            break;
        }
        benchmark::DoNotOptimize(&encoder.value());
        state.PauseTiming();
        encoder = Result<TextEncoder, WeightsError>(fail(WeightsError{}));  // release before the next load
        state.ResumeTiming();
    }
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    state.counters["peak_MB"] = memory.peak / 1e6;
    state.counters["after_MB"] = memory.after / 1e6;
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(dir + "/model.safetensors")) / 1e6;
}

void BM_load_weights_f32(benchmark::State& state) { load_weights(state, WriterDtype::F32); }
void BM_load_weights_f16(benchmark::State& state) { load_weights(state, WriterDtype::F16); }
BENCHMARK(BM_load_weights_f32)->ArgName("huge_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_load_weights_f16)->ArgName("huge_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

// The cost of fresh memory alone: a 128 MiB buffer allocated and written once.
void BM_fresh_buffer(benchmark::State& state) {
    const std::size_t bytes = std::size_t{128} << 20;
    const PageAdvice advice = state.range(0) ? PageAdvice::HUGE_PAGES : PageAdvice::NONE;
    for (auto _ : state) {
        auto buffer = allocate_buffer(bytes, advice);
        std::memset(buffer.get(), 1, bytes);
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_fresh_buffer)->ArgName("huge_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
