// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/request_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "tests/support/test_support.h"

namespace {

// Hands out the input in pieces of at most `chunk` bytes; optionally fails after the input.
class StringSource final : public ByteSource {
public:
    StringSource(std::string data, std::size_t chunk, bool fail_at_end = false)
        : data_(std::move(data)), chunk_(chunk), fail_at_end_(fail_at_end) {}
    long read(char* buffer, std::size_t capacity) override {
        if (pos_ == data_.size()) return fail_at_end_ ? -1 : 0;
        const std::size_t n = std::min({capacity, chunk_, data_.size() - pos_});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

private:
    std::string data_;
    std::size_t chunk_;
    bool fail_at_end_;
    std::size_t pos_ = 0;
};

class StringSink final : public ByteSink {
public:
    explicit StringSink(std::size_t budget = SIZE_MAX) : budget_(budget) {}
    bool write_all(const char* data, std::size_t size) override {
        if (size > budget_) return false;
        budget_ -= size;
        text.append(data, size);
        return true;
    }
    std::string text;

private:
    std::size_t budget_;
};

struct LoopOutcome {
    bool ok;
    std::string message;
    std::string out;
};

LoopOutcome run(const std::string& input, std::size_t chunk = 1 << 20, bool fail_at_end = false,
                std::size_t out_budget = SIZE_MAX) {
    StringSource source(input, chunk, fail_at_end);
    StringSink sink(out_budget);
    LineReader reader(source);
    BufferedWriter writer(sink);
    WorkerPool pool(1);
    auto status = run_request_loop(reader, writer, "/nonexistent/model/dir", pool);
    return {status.ok(), status.ok() ? "" : status.error().message, sink.text};
}

const char INFO7[] = "{\"dim\":384,\"id\":7,\"model\":\"bge-small-en-v1.5\"}\n";
const char INVALID[] = "{\"error\":\"Invalid request\",\"id\":null}\n";

struct LoopCase {
    const char* name;
    std::string input;
    std::string output;
};

const std::vector<LoopCase> LOOP_CASES = {
    {"empty input", "", ""},
    {"one line", "{\"id\":7,\"op\":\"info\"}\n", INFO7},
    {"array form", "[7,\"info\"]\n", INFO7},
    {"crlf", "{\"id\":7,\"op\":\"info\"}\r\n", INFO7},
    {"last line without line feed", "{\"id\":7,\"op\":\"info\"}", INFO7},
    // A carriage return that is not removed with a line feed is JSON whitespace.
    {"carriage return without line feed", "{\"id\":7,\"op\":\"info\"}\r", INFO7},
    {"empty line", "\n", INVALID},
    {"empty line with crlf", "\r\n", INVALID},
    {"two carriage returns", "{\"id\":7,\"op\":\"info\"}\r\r\n", INFO7},
    {"carriage return inside a string", "{\"id\":7,\"op\":\"in\rfo\"}\r\n", INVALID},
    {"unknown op", "{\"id\":5,\"op\":\"Info\"}\n{\"id\":6,\"op\":\"EMBED\"}\n",
     "{\"error\":\"Unknown operation\",\"id\":5}\n{\"error\":\"Unknown operation\",\"id\":6}\n"},
    {"embed without a model", "{\"id\":8,\"op\":\"embed\",\"texts\":[\"a\"]}\n[9,\"embed\"]\n",
     "{\"error\":\"Could not embed texts\",\"id\":8}\n{\"error\":\"Could not embed texts\",\"id\":9}\n"},
    {"texts ignored for info", "{\"id\":7,\"op\":\"info\",\"texts\":[\"x\"]}\n", INFO7},
    {"in order", "{\"id\":7,\"op\":\"info\"}\nbad\n{\"id\":7,\"op\":\"info\"}\n",
     std::string(INFO7) + INVALID + INFO7},
};

TEST(RequestLoop, Table) {
    for (const auto& c : LOOP_CASES) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            const auto outcome = run(c.input, chunk);
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(outcome.out, c.output) << "chunk " << chunk;
        }
    }
}

TEST(RequestLoop, LongLineHasNoLimit) {
    const std::string text(3'000'000, 'a');
    const auto outcome = run("{\"id\":7,\"op\":\"info\",\"pad\":\"" + text + "\"}\n", 4096);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.out, INFO7);
}

// Lines of every length class (empty, within one read, across many reads and many growths of
// the line buffer, the last one without a line feed) come back byte for byte, whatever the read
// size; a line buffer kept between lines holds only the current one.
TEST(LineReader, GivesEveryLineByteForByte) {
    std::string input;
    std::vector<std::string> lines;
    for (const std::size_t length : {0u, 1u, 4095u, 70'000u, 5'000'000u, 3u, 300'000u}) {
        std::string line(length, 'x');
        for (std::size_t i = 0; i < length; i += 997) line[i] = static_cast<char>('a' + i % 26);
        lines.push_back(line + "\n");
        input += lines.back();
    }
    lines.push_back("last, with no line feed");
    input += lines.back();
    for (const std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}}) {
        SCOPED_TRACE(chunk);
        StringSource source(input, chunk);
        LineReader reader(source);
        LineBuffer line;
        for (const std::string& want : lines) {
            ASSERT_EQ(reader.next(line), LineReader::Status::LINE);
            EXPECT_TRUE(line.view() == want);
        }
        EXPECT_EQ(reader.next(line), LineReader::Status::INPUT_ENDED);
    }
}

TEST(LineBuffer, AnAppendThatCannotBeHeldLeavesTheLineAsItWas) {
    LineBuffer line;
    ASSERT_TRUE(line.append("abc", 3));
    const char byte = 'x';
    EXPECT_FALSE(line.append(&byte, SIZE_MAX));
    EXPECT_FALSE(line.append(&byte, SIZE_MAX / 2));
    EXPECT_EQ(line.view(), "abc");
    line.release();
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(line.capacity(), 0u);
}

// One line of `length` bytes and its line feed, written straight into the reader's memory as it
// is read, so that the only large block in the process is the line's.
class LongLineSource final : public ByteSource {
public:
    explicit LongLineSource(std::size_t length) : left_(length + 1) {}
    long read(char* buffer, std::size_t capacity) override {
        const std::size_t n = std::min(capacity, left_);
        std::memset(buffer, 'a', n);
        left_ -= n;
        if (n > 0 && left_ == 0) buffer[n - 1] = '\n';
        return static_cast<long>(n);
    }

private:
    std::size_t left_;
};

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or nullopt.
std::optional<std::size_t> status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key + ":") {
            std::size_t kib = 0;
            if (status >> kib) return kib;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The resident peak while a line just past a doubling of its block is read: a block grown in
// place (or moved by its page tables) holds the line once, one grown by copying holds it twice
// at the last doubling.
TEST(LineBuffer, GrowingALongLinePeaksNearItsSize) {
    if (built_with_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator and shadow memory swell resident sizes";
    SKIP_UNDER_EMULATION("resident sizes are the emulator's");
    {
        std::ofstream clear("/proc/self/clear_refs");
        if (!(clear << "5" << std::flush)) GTEST_SKIP() << "the resident peak cannot be reset here";
    }
    const auto before = status_kib("VmRSS");
    ASSERT_TRUE(before.has_value());
    const std::size_t length = (std::size_t{64} << 20) + 3 * 4096;
    LongLineSource source(length);
    LineReader reader(source);
    LineBuffer line;
    ASSERT_EQ(reader.next(line), LineReader::Status::LINE);
    ASSERT_EQ(line.size(), length + 1);
    const auto peak = status_kib("VmHWM");
    ASSERT_TRUE(peak.has_value());
    const std::size_t grew = (*peak - std::min(*peak, *before)) << 10;
    EXPECT_LT(grew, length + length / 8) << "resident peak rose by " << (grew >> 20) << " MiB for a "
                                         << (length >> 20) << " MiB line";
}

TEST(RequestLoop, InvalidUtf8EndsTheLoopAfterEarlierResponses) {
    for (const std::string bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "{\"id\":1,\"op\":\"\xE4\xB8\"}"}) {
        const auto outcome = run(std::string("{\"id\":7,\"op\":\"info\"}\n") + bad + "\n{\"id\":7,\"op\":\"info\"}\n");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, "Could not read request");
        EXPECT_EQ(outcome.out, INFO7);
    }
}

TEST(RequestLoop, ReadErrorEndsTheLoop) {
    const auto outcome = run("{\"id\":7,\"op\":\"info\"}\n", 1 << 20, /*fail_at_end=*/true);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Could not read request");
    EXPECT_EQ(outcome.out, INFO7);
}

TEST(RequestLoop, WriteErrorEndsTheLoop) {
    const auto outcome = run("{\"id\":7,\"op\":\"info\"}\n{\"id\":7,\"op\":\"info\"}\n", 1 << 20, false, 10);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
