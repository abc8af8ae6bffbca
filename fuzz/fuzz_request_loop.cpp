// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The whole request loop in memory on arbitrary input bytes, read in small pieces: it must
// never crash or hang, and must write exactly one line per complete input line it answered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/worker_pool.h"
#include "service/request_loop.h"

namespace {

class BytesSource final : public ByteSource {
public:
    BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    long read(char* buffer, std::size_t capacity) override {
        // Vary the read sizes with the data so that line assembly across reads is exercised.
        const std::size_t want = 1 + (pos_ < size_ ? data_[pos_] % 17 : 0);
        const std::size_t n = std::min({capacity, want, size_ - pos_});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class CountingSink final : public ByteSink {
public:
    bool write_all(const char* data, std::size_t size) override {
        lines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
        return true;
    }
    std::size_t lines = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static WorkerPool pool(1);
    BytesSource source(data, size);
    CountingSink sink;
    LineReader reader(source);
    BufferedWriter writer(sink, 64);
    const auto status = run_request_loop(reader, writer, "/nonexistent", pool);
    const auto* begin = reinterpret_cast<const char*>(data);
    std::size_t input_lines = static_cast<std::size_t>(std::count(begin, begin + size, '\n'));
    if (size > 0 && data[size - 1] != '\n') ++input_lines;
    // Success answers every line; a failure (invalid UTF-8) answers only those before it.
    if (status.ok() ? sink.lines != input_lines : sink.lines >= input_lines) __builtin_trap();
    return 0;
}
