// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// golden_vectors: prints the golden-vector fixture (see tools/golden_vectors.h) to stdout.
//
//   golden_vectors [--work-dir DIR]
//
// The models are written under DIR (default: a fresh directory under /tmp, removed afterwards).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/worker_pool.h"
#include "tools/golden_vectors.h"

int main(int argc, char** argv) {
    std::string work_dir;
    bool own_dir = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--work-dir" && i + 1 < argc) {
            work_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: golden_vectors [--work-dir DIR] > tests/fixtures/embed/golden_vectors.txt\n");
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
    for (const std::string& line : golden_header_lines()) std::printf("%s\n", line.c_str());
    for (const GoldenModel& model : golden_models()) {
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
