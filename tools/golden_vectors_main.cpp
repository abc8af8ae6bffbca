// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// golden_vectors: prints the golden-vector fixture (see tools/golden_vectors.h) to stdout.
//
//   golden_vectors [--work-dir DIR] [--model NAME]...
//
// The models are written under DIR (default: a fresh directory under /tmp, removed afterwards).
// With --model, only the named models' sections are printed, without the header: the lines of a
// platform fixture's sections (its header is kept by hand), e.g. for 64-bit ARM under emulation
// on x86-64: qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/tools/golden_vectors
// --model gelu-tanh-f32.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/worker_pool.h"
#include "tools/golden_vectors.h"

int main(int argc, char** argv) {
    std::string work_dir;
    std::vector<std::string> only;
    bool own_dir = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--work-dir" && i + 1 < argc) {
            work_dir = argv[++i];
        } else if (arg == "--model" && i + 1 < argc) {
            only.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: golden_vectors [--work-dir DIR] [--model NAME]... > tests/fixtures/embed/golden_vectors.txt\n");
            return 2;
        }
    }
    if (work_dir.empty()) {
        char pattern[] = "/tmp/golden_vectors.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("golden_vectors: mkdtemp");
            return 1;
        }
        work_dir = pattern;
        own_dir = true;
    }
    WorkerPool pool(1);
    int status = 0;
    if (only.empty())
        for (const std::string& line : golden_header_lines()) std::printf("%s\n", line.c_str());
    for (const GoldenModel& model : golden_models()) {
        if (!only.empty() && std::find(only.begin(), only.end(), model.name) == only.end()) continue;
        auto lines = golden_model_lines(model, work_dir + "/" + model.name, pool);
        if (!lines.ok()) {
            std::fprintf(stderr, "golden_vectors: %s\n", lines.error().c_str());
            status = 1;
            break;
        }
        for (const std::string& line : lines.value()) std::printf("%s\n", line.c_str());
    }
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(work_dir, ec);
    }
    return status;
}
