// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The protocol's two heavy paths: writing a full "vectors" response (16 x 384 floats) and
// parsing the largest request a host may send (16 texts of 5 MiB).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "service/json_writer.h"
#include "service/request.h"

namespace {

class NullSink final : public ByteSink {
public:
    bool write_all(const char*, std::size_t size) override {
        bytes += size;
        return true;
    }
    std::size_t bytes = 0;
};

void BM_write_full_vectors_response(benchmark::State& state) {
    // Unit-vector-like components: mostly 17 significant digits, some in exponent notation.
    std::uint32_t seed = 12345;
    JsonArray vectors;
    for (int t = 0; t < 16; ++t) {
        JsonArray v;
        for (int i = 0; i < 384; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
            v.emplace_back(static_cast<double>(x));
        }
        vectors.emplace_back(std::move(v));
    }
    Response r;
    r.set("id", std::uint64_t{123456789});
    r.set("vectors", std::move(vectors));
    NullSink sink;
    BufferedWriter out(sink);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_response(r, out));
        benchmark::DoNotOptimize(out.flush());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
    state.counters["bytes_per_response"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_write_full_vectors_response);

void BM_parse_largest_request(benchmark::State& state) {
    // 16 texts of 5 MiB of prose with an escape now and then.
    std::string text;
    const std::string words = "the quick brown fox jumps over the lazy dog \\u00e9 ";
    while (text.size() + words.size() <= 5 * 1024 * 1024) text += words;
    std::string line = "{\"id\":1,\"op\":\"embed\",\"texts\":[";
    for (int i = 0; i < 16; ++i) line += (i ? ",\"" : "\"") + text + "\"";
    line += "]}";
    for (auto _ : state) {
        auto r = parse_request(line);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(line.size()) * state.iterations());
}
BENCHMARK(BM_parse_largest_request)->Unit(benchmark::kMillisecond);

}  // namespace
