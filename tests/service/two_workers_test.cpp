// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The service with two workers, end to end: a preloaded shim makes it see eight CPUs, so that it
// starts the two-worker pool it starts on such machines, and two hundred mixed requests go
// through it. Every answer must be the one a single worker gives, bit for bit, with nothing on
// standard error. The thread sanitizer stage runs this with the sanitizer built into the service,
// where any report fails it (a report goes to standard error and sets the exit status).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/service/child_process.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

constexpr std::size_t REQUESTS = 200;

std::string embed_line(std::size_t id, const std::vector<std::string>& texts) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"op\":\"embed\",\"texts\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? ",\"" : "\"") + texts[i] + "\"";
    return line + "]}\n";
}

// 200 requests: embeds of one to eight texts from empty to past the 512-token limit (so that
// the encoder runs groups of short texts and single long ones), info, unknown operations,
// invalid lines, too many texts. Small enough for the thread sanitizer's pace.
std::string mixed_requests() {
    const std::vector<std::string> words = {"hello", "world", "the", "quick", "brown", "fox", "naïve", "café",
                                            "中文", "[SEP]", "unaffable", "jumps", "over", "lazy", "dog", "!"};
    TestRng rng(18);
    std::string input;
    for (std::size_t id = 1; id <= REQUESTS; ++id) {
        const std::uint64_t kind = rng.next() % 20;
        if (kind == 0) {
            input += "{\"id\":" + std::to_string(id) + ",\"op\":\"info\"}\n";
        } else if (kind == 1) {
            input += "{\"id\":" + std::to_string(id) + ",\"op\":\"other\"}\n";
        } else if (kind == 2) {
            input += "not json " + std::to_string(id) + "\n";
        } else if (kind == 3) {
            input += embed_line(id, std::vector<std::string>(17, "a"));
        } else {
            std::vector<std::string> texts(1 + rng.next() % 8);
            for (auto& text : texts) {
                // Mostly short texts; one in sixty runs past the truncation limit.
                const std::size_t count = rng.next() % 60 == 0 ? 600 : rng.next() % 16;
                for (std::size_t w = 0; w < count; ++w) text += (w ? " " : "") + words[rng.next() % words.size()];
            }
            input += embed_line(id, texts);
        }
    }
    return input;
}

TEST(TwoWorkers, MixedRequestsAnswerAsOneWorkerDoes) {
    SKIP_UNDER_EMULATION("the preloaded CPU-count shim would be loaded into the emulator, not into the service");
    TempDir dir;
    // One layer of the full width with a narrow feed-forward part: the threads split every step
    // as in the served model, at a fraction of its arithmetic.
    ModelRecipe recipe;
    recipe.layers = 1;
    recipe.intermediate = 128;
    ASSERT_TRUE(write_model_directory(dir.path(), recipe).ok());
    const std::string input = mixed_requests();
    const std::vector<std::string> args = {"--model-dir", dir.path()};

    const ChildResult one = run_child(service_path(), args, input);
    // In an AddressSanitizer build the sanitizer's runtime would refuse to start behind a
    // preloaded library; the shim intercepts nothing the sanitizer needs.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const std::string saved_options = sanitizer_options != nullptr ? sanitizer_options : "";
    const std::string child_options =
        saved_options.empty() ? "verify_asan_link_order=0" : saved_options + ":verify_asan_link_order=0";
    ASSERT_EQ(::setenv("ASAN_OPTIONS", child_options.c_str(), 1), 0);
    ASSERT_EQ(::setenv("LD_PRELOAD", EIGHT_CPU_SHIM_PATH, 1), 0);
    // The threads of a process that has started: the main thread and its workers.
    ChildProcess probe(service_path(), args);
    probe.write_input("{\"id\":1,\"op\":\"info\"}\n");
    (void)probe.read_line();
    const std::uint64_t threads_two = status_kib(probe.pid(), "Threads");
    (void)probe.finish();
    const ChildResult two = run_child(service_path(), args, input);
    ASSERT_EQ(::unsetenv("LD_PRELOAD"), 0);
    if (sanitizer_options == nullptr) {
        ASSERT_EQ(::unsetenv("ASAN_OPTIONS"), 0);
    } else {
        ASSERT_EQ(::setenv("ASAN_OPTIONS", saved_options.c_str(), 1), 0);
    }
    ChildProcess plain(service_path(), args);
    plain.write_input("{\"id\":1,\"op\":\"info\"}\n");
    (void)plain.read_line();
    const std::uint64_t threads_one = status_kib(plain.pid(), "Threads");
    (void)plain.finish();

    EXPECT_EQ(threads_two, threads_one + 1) << "the shim should make the service start a second worker";
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(two.exit_status, 0);
    EXPECT_EQ(two.err, "");
    std::size_t lines = 0, vectors = 0;
    for (std::size_t at = 0; (at = two.out.find('\n', at)) != std::string::npos; ++at) ++lines;
    for (std::size_t at = 0; (at = two.out.find("\"vectors\"", at)) != std::string::npos; ++at) ++vectors;
    EXPECT_EQ(lines, REQUESTS);
    EXPECT_GT(vectors, REQUESTS / 2);
    EXPECT_TRUE(one.out == two.out) << "the answers of two workers differ from those of one";
}

}  // namespace
