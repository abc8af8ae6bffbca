// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The service executable under memory pressure: an address-space limit set on the running
// process a little above what it uses after start-up (as `prlimit --pid P --as=N` would), so
// that one large request runs out of memory. No allocation failure may end the process or put
// anything on standard error, and memory taken by one long line is given back after it.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/service/child_process.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
const std::vector<std::string> NO_MODEL = {"--model-dir", "/nonexistent/model/dir"};
const std::string INVALID = "{\"error\":\"Invalid request\",\"id\":null}\n";

std::string info_line(int id) { return "{\"id\":" + std::to_string(id) + ",\"op\":\"info\"}\n"; }
std::string info_answer(int id) {
    return "{\"dim\":384,\"id\":" + std::to_string(id) + ",\"model\":\"bge-small-en-v1.5\"}\n";
}
std::string not_embedded(int id) { return "{\"error\":\"Could not embed texts\",\"id\":" + std::to_string(id) + "}\n"; }
std::string embed_line(int id, const std::string& text) {
    return "{\"id\":" + std::to_string(id) + ",\"op\":\"embed\",\"texts\":[\"" + text + "\"]}\n";
}
// An embed answer without its id, to compare the vectors of two answers.
std::string vectors_of(const std::string& answer) { return answer.substr(answer.find(",\"vectors\"")); }

// Writes prefix, `count` copies of `piece` and suffix to the child's input, a chunk at a time, so
// that the test never holds the whole line.
void write_long_line(ChildProcess& child, const std::string& prefix, const std::string& piece, std::size_t count,
                     const std::string& suffix) {
    child.write_input(prefix);
    std::string chunk;
    const std::size_t per_chunk = MIB / piece.size() + 1;
    for (std::size_t i = 0; i < per_chunk; ++i) chunk += piece;
    for (std::size_t done = 0; done < count; done += per_chunk) {
        child.write_input(count - done >= per_chunk ? chunk : chunk.substr(0, (count - done) * piece.size()));
    }
    child.write_input(suffix);
}

// Sets the child's address-space limit `headroom` bytes above its current size.
void limit_to_current_plus(ChildProcess& child, std::uint64_t headroom) {
    const std::uint64_t size = status_kib(child.pid(), "VmSize") * 1024;
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(limit_address_space(child.pid(), size + headroom));
}

#define SKIP_UNDER_ADDRESS_SANITIZER()                                                              \
    do {                                                                                            \
        if (built_with_address_sanitizer()) GTEST_SKIP() << "address-space limits and ASan's shadow"; \
    } while (0)

class MemoryLimits : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_EMULATION(
            "the limits and sizes measured are the emulator's process (it reserves the guest's address space and "
            "keeps its translated code beside it), and lines of hundreds of MiB take minutes");
    }
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ModelRecipe recipe;
        recipe.layers = 1;
        ASSERT_TRUE(write_model_directory(dir_->path(), recipe).ok());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::vector<std::string> model_args() { return {"--model-dir", dir_->path()}; }
    static TempDir* dir_;
};
TempDir* MemoryLimits::dir_ = nullptr;

// A 600 MiB line with 256 MiB to spare: answered "Invalid request", its bytes skipped up to its
// line feed, and the lines behind it answered; the same for a last line without a line feed.
TEST_F(MemoryLimits, LineThatCannotBeHeldIsAnsweredAndSkipped) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ChildProcess child(service_path(), NO_MODEL);
    child.write_input(info_line(1));
    ASSERT_EQ(child.read_line(), info_answer(1));
    limit_to_current_plus(child, 256 * MIB);
    std::thread writer([&] {
        write_long_line(child, "", "x", 600 * MIB, "\n");
        child.write_input(info_line(2) + "[3,\"info\"]\n");
        write_long_line(child, "{\"id\":4,\"op\":\"info\",\"pad\":\"", "y", 600 * MIB, "");
        child.close_input();
    });
    EXPECT_EQ(child.read_line(), INVALID);
    EXPECT_EQ(child.read_line(), info_answer(2));
    EXPECT_EQ(child.read_line(), info_answer(3));
    EXPECT_EQ(child.read_line(), INVALID);
    writer.join();
    const auto r = child.finish();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// One 5 MiB text of 2,621,440 words, sent again and again with the address-space limit raised by
// 1 MiB each time from just above the process's size: at first the line cannot be held, then
// it is held but its text cannot be decoded, then the text is decoded but embedding it runs out
// of memory, and at last it is embedded. Each answer is one of these, the process never ends,
// and after each the model is still loaded and embeds a short text exactly as before.
TEST_F(MemoryLimits, EmbedsRunningOutOfMemoryKeepTheModel) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ChildProcess child(service_path(), model_args());
    child.write_input(embed_line(1, "hello world"));
    const std::string first = child.read_line();
    ASSERT_EQ(first.rfind("{\"id\":1,\"vectors\":[[", 0), 0u) << first.substr(0, 100);
    const std::uint64_t base = status_kib(child.pid(), "VmSize") * 1024;
    const std::string text_line = "{\"id\":2,\"op\":\"embed\",\"texts\":[\"" + [] {
        std::string words;
        for (int i = 0; i < 2'621'440; ++i) words += "a ";
        return words;
    }() + "\"]}\n";
    int not_held = 0, not_embedded_count = 0, embedded = 0;
    std::string vectors;
    for (std::uint64_t headroom = 4 * MIB; headroom <= 96 * MIB && embedded == 0; headroom += MIB) {
        SCOPED_TRACE(headroom / MIB);
        ASSERT_TRUE(limit_address_space(child.pid(), base + headroom));
        std::thread writer([&] { child.write_input(text_line); });
        const std::string answer = child.read_line();
        writer.join();
        if (answer == INVALID) {
            ++not_held;
        } else if (answer == not_embedded(2)) {
            ++not_embedded_count;
        } else {
            ASSERT_EQ(answer.rfind("{\"id\":2,\"vectors\":[[", 0), 0u) << answer.substr(0, 100);
            ++embedded;
        }
        ASSERT_TRUE(limit_address_space(child.pid(), RLIM_INFINITY));
        child.write_input(embed_line(3, "hello world"));
        const std::string again = child.read_line();
        ASSERT_EQ(again.rfind("{\"id\":3,\"vectors\":[[", 0), 0u) << again.substr(0, 100);
        ASSERT_TRUE(vectors_of(again) == vectors_of(first));
    }
    EXPECT_GT(not_held, 0);
    EXPECT_GT(not_embedded_count, 0);
    EXPECT_EQ(embedded, 1);
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// Ten million empty texts in a 30 MB line: parsing holds a small multiple of the line, so with
// 160 MiB to spare the answer is the one the request deserves (over the limit of texts, or an
// unknown operation) rather than a parse that ran out of memory.
TEST_F(MemoryLimits, TenMillionEmptyTextsFitBesideTheirLine) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ChildProcess child(service_path(), NO_MODEL);
    child.write_input(info_line(1));
    ASSERT_EQ(child.read_line(), info_answer(1));
    limit_to_current_plus(child, 160 * MIB);
    std::thread writer([&] {
        write_long_line(child, "{\"id\":2,\"op\":\"embed\",\"texts\":[\"\"", ",\"\"", 9'999'999, "]}\n");
        write_long_line(child, "{\"id\":3,\"op\":\"other\",\"texts\":[\"\"", ",\"\"", 9'999'999, "]}\n");
        child.write_input(info_line(4));
        child.close_input();
    });
    EXPECT_EQ(child.read_line(), not_embedded(2));
    EXPECT_EQ(child.read_line(), "{\"error\":\"Unknown operation\",\"id\":3}\n");
    EXPECT_EQ(child.read_line(), info_answer(4));
    writer.join();
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// After a 300 MiB line, and after a maximal valid embed (16 texts of 5,242,880 bytes written as
// \u0000 escapes: a 480 MiB line), resident memory is back near where the loaded model left it.
TEST_F(MemoryLimits, LongLinesGiveTheirMemoryBack) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ChildProcess child(service_path(), model_args());
    child.write_input(embed_line(1, "hello world"));
    ASSERT_EQ(child.read_line().rfind("{\"id\":1,\"vectors\":[[", 0), 0u);
    const std::uint64_t loaded = resident_kib(child.pid());
    std::thread writer([&] {
        write_long_line(child, "", "x", 300 * MIB, "\n");
        child.write_input(info_line(2));
        for (int i = 0; i < 16; ++i) {
            write_long_line(child, i == 0 ? "{\"id\":3,\"op\":\"embed\",\"texts\":[\"" : ",\"", "\\u0000", 5'242'880, "\"");
        }
        child.write_input("]}\n");
        child.write_input(info_line(4));
    });
    EXPECT_EQ(child.read_line(), INVALID);
    EXPECT_EQ(child.read_line(), info_answer(2));
    const std::uint64_t after_long_line = resident_kib(child.pid());
    const std::string maximal = child.read_line();
    EXPECT_EQ(maximal.rfind("{\"id\":3,\"vectors\":[[", 0), 0u) << maximal.substr(0, 100);
    EXPECT_EQ(child.read_line(), info_answer(4));
    const std::uint64_t after_maximal = resident_kib(child.pid());
    writer.join();
    EXPECT_LE(after_long_line, loaded + 16 * 1024) << "VmRSS kB: " << loaded << " loaded, " << after_long_line
                                                   << " after a 300 MiB line";
    EXPECT_LE(after_maximal, loaded + 16 * 1024) << "VmRSS kB: " << loaded << " loaded, " << after_maximal
                                                 << " after a 480 MiB embed";
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// Requests that mix texts of many sizes leave resident memory where the largest request shape
// left it: the C library, left to itself, serves large texts from its heap once one has been
// freed, and a small block left above a freed text keeps that text's pages for good.
TEST_F(MemoryLimits, TextsOfMixedSizesGiveTheirMemoryBack) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ChildProcess child(service_path(), model_args());
    // The largest shape first (16 texts of far more than 512 tokens), so that the buffers the
    // encoder keeps between requests have reached their full size.
    std::string largest = "{\"id\":0,\"op\":\"embed\",\"texts\":[";
    for (int t = 0; t < 16; ++t) {
        largest += t ? ",\"" : "\"";
        for (int w = 0; w < 700; ++w) largest += "hello ";
        largest += "\"";
    }
    child.write_input(largest + "]}\n");
    ASSERT_EQ(child.read_line().rfind("{\"id\":0,\"vectors\":[[", 0), 0u);
    const std::uint64_t warm = resident_kib(child.pid());
    TestRng rng(7);
    for (int id = 1; id <= 45; ++id) {
        std::string line = "{\"id\":" + std::to_string(id) + ",\"op\":\"embed\",\"texts\":[";
        switch (id % 3) {
            case 0: line.append("\"").append(5'242'880, 'a').append("\""); break;
            case 1:
                for (int t = 0; t < 3; ++t) line.append("\"").append(100'000 + rng.next() % 100'000, 'b').append("\",");
                line += "\"hello\"";
                break;
            default:
                for (std::uint64_t t = 0, texts = 1 + rng.next() % 16; t < texts; ++t) {
                    line += t ? ",\"" : "\"";
                    for (std::uint64_t w = 0, words = 1 + rng.next() % 50; w < words; ++w) line += "word ";
                    line += "\"";
                }
        }
        child.write_input(line + "]}\n");
        const std::string answer = child.read_line();
        ASSERT_EQ(answer.rfind("{\"id\":" + std::to_string(id) + ",\"vectors\":[[", 0), 0u) << answer.substr(0, 100);
    }
    const std::uint64_t after = resident_kib(child.pid());
    EXPECT_LE(after, warm + 4 * 1024) << "VmRSS kB: " << warm << " after the largest request, " << after
                                      << " after 45 requests of mixed sizes";
    child.close_input();
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// A weights file whose 66.9 MB header (within the 100,000,000-byte limit) lists 1,000,000
// zero-size tensors and nothing else: each load fails, as it must (no encoder tensor), and each
// failure leaves resident memory where it was. After the directory is repaired, the loaded
// process holds what a process that loaded the good directory at once holds.
TEST_F(MemoryLimits, FailedLoadsOfAHugeHeaderGiveTheirMemoryBack) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    ModelRecipe recipe;
    recipe.layers = 1;
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    const std::string weights = dir.path() + "/model.safetensors";
    std::string good;
    {
        std::ifstream in(weights, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    {
        std::string header = "{";
        char entry[96];
        for (int i = 0; i < 1'000'000; ++i) {
            const int n = std::snprintf(entry, sizeof entry, "%s\"zero.%07d\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[0,0]}",
                                        i ? "," : "", i);
            header.append(entry, static_cast<std::size_t>(n));
        }
        header += "}";
        ASSERT_LT(header.size(), 100'000'000u);
        std::string file(8, '\0');
        for (int b = 0; b < 8; ++b) file[static_cast<std::size_t>(b)] = static_cast<char>((header.size() >> (8 * b)) & 0xFF);
        std::ofstream(weights, std::ios::binary | std::ios::trunc) << file << header;
    }
    ChildProcess child(service_path(), {"--model-dir", dir.path()});
    child.write_input(info_line(1));
    ASSERT_EQ(child.read_line(), info_answer(1));
    const std::uint64_t started = resident_kib(child.pid());
    for (int id = 2; id <= 4; ++id) {
        child.write_input(embed_line(id, "hello world"));
        ASSERT_EQ(child.read_line(), not_embedded(id));
        const std::uint64_t after = resident_kib(child.pid());
        EXPECT_LE(after, started + 4 * 1024) << "VmRSS kB: " << started << " at start, " << after
                                             << " after failed load " << id - 1;
    }
    std::ofstream(weights, std::ios::binary | std::ios::trunc) << good;
    child.write_input(embed_line(5, "hello world"));
    const std::string repaired = child.read_line();
    ASSERT_EQ(repaired.rfind("{\"id\":5,\"vectors\":[[", 0), 0u) << repaired.substr(0, 100);
    const std::uint64_t loaded_after_failures = resident_kib(child.pid());
    ChildProcess fresh(service_path(), {"--model-dir", dir.path()});
    fresh.write_input(embed_line(1, "hello world"));
    ASSERT_EQ(vectors_of(fresh.read_line()), vectors_of(repaired));
    const std::uint64_t loaded_at_once = resident_kib(fresh.pid());
    EXPECT_LE(loaded_after_failures, loaded_at_once + loaded_at_once / 10 + 1024)
        << "VmRSS kB: " << loaded_after_failures << " loaded after three failed loads, " << loaded_at_once
        << " loaded at once";
    for (ChildProcess* c : {&child, &fresh}) {
        c->close_input();
        const auto r = c->finish();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
