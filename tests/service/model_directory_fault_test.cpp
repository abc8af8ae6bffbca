// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Damaged model directories, driven through the service executable: each damage is answered
// "Could not embed texts" without blocking the requests behind it, and after the directory is
// repaired the same process loads it and embeds exactly as a fresh process does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/child_process.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace fs = std::filesystem;

namespace {

const std::string EMBED_1 = "{\"id\":1,\"op\":\"embed\",\"texts\":[\"hello world\"]}\n";
const std::string INFO_2 = "{\"id\":2,\"op\":\"info\"}\n";
const std::string EMBED_3 = "{\"id\":3,\"op\":\"embed\",\"texts\":[\"hello world\"]}\n";
const std::string REFUSED_1 = "{\"error\":\"Could not embed texts\",\"id\":1}\n";
const std::string INFO_ANSWER_2 = "{\"dim\":384,\"id\":2,\"model\":\"bge-small-en-v1.5\"}\n";

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The weights file with its first 8 bytes (the header length) replaced.
void set_header_length(const std::string& path, std::uint64_t n) {
    std::string bytes = read_bytes(path);
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    write_bytes(path, bytes);
}

// A pristine model directory, and the answer a fresh process gives to EMBED_3 on it.
class ModelDirectoryFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pristine_ = new TempDir();
        ModelRecipe recipe;
        recipe.layers = 1;
        ASSERT_TRUE(write_model_directory(pristine_->path(), recipe).ok());
        const auto r = run_child(service_path(), {"--model-dir", pristine_->path()}, EMBED_3);
        ASSERT_EQ(r.exit_status, 0);
        ASSERT_EQ(r.out.rfind("{\"id\":3,\"vectors\":[[", 0), 0u) << r.out.substr(0, 200);
        *good_answer_ = r.out;
    }
    static void TearDownTestSuite() {
        delete pristine_;
        pristine_ = nullptr;
    }

    // A working copy of the pristine directory.
    static void copy_pristine(const std::string& to) {
        fs::create_directories(to);
        for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
            fs::copy_file(pristine_->path() + "/" + name, to + "/" + name, fs::copy_options::overwrite_existing);
        }
    }

    static TempDir* pristine_;
    static std::string* good_answer_;
};
TempDir* ModelDirectoryFaults::pristine_ = nullptr;
std::string* ModelDirectoryFaults::good_answer_ = new std::string();

struct DirectoryFault {
    std::string name;
    std::function<void(const std::string& dir)> damage;  // applied to a working copy
};

std::vector<DirectoryFault> directory_faults() {
    std::vector<DirectoryFault> faults;
    for (const std::string file : {"config.json", "tokenizer.json", "model.safetensors"}) {
        faults.push_back({file + " missing", [file](const std::string& dir) { fs::remove(dir + "/" + file); }});
        // Opening a FIFO for reading waits for a writer unless the open does not block.
        faults.push_back({file + " a FIFO", [file](const std::string& dir) {
                              fs::remove(dir + "/" + file);
                              ASSERT_EQ(::mkfifo((dir + "/" + file).c_str(), 0600), 0);
                          }});
        faults.push_back({file + " a symlink loop", [file](const std::string& dir) {
                              fs::remove(dir + "/" + file);
                              fs::create_symlink(file + ".other", dir + "/" + file);
                              fs::create_symlink(file, dir + "/" + file + ".other");
                          }});
        // Character devices report size 0 and never end.
        for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
            faults.push_back({file + " a link to " + device, [file, device](const std::string& dir) {
                                  fs::remove(dir + "/" + file);
                                  fs::create_symlink(device, dir + "/" + file);
                              }});
        }
        faults.push_back({file + " a directory", [file](const std::string& dir) {
                              fs::remove(dir + "/" + file);
                              fs::create_directory(dir + "/" + file);
                          }});
    }
    const auto weights = [](const std::string& dir) { return dir + "/model.safetensors"; };
    faults.push_back({"weights truncated by one byte", [weights](const std::string& dir) {
                          fs::resize_file(weights(dir), fs::file_size(weights(dir)) - 1);
                      }});
    for (const std::uint64_t n : {std::uint64_t{100'000'000}, std::uint64_t{100'000'001}, ~std::uint64_t{0}}) {
        faults.push_back({"weights header length " + std::to_string(n),
                          [weights, n](const std::string& dir) { set_header_length(weights(dir), n); }});
    }
    // 1 TiB, all but the first 10 bytes a hole: more than the machine can hold, and reading it
    // would take hours.
    faults.push_back({"weights sparse and huge with a tiny header", [weights](const std::string& dir) {
                          write_bytes(weights(dir), std::string("\x02\0\0\0\0\0\0\0{}", 10));
                          fs::resize_file(weights(dir), std::uint64_t{1} << 40);
                      }});
    faults.push_back({"directory removed", [](const std::string& dir) { fs::remove_all(dir); }});
    return faults;
}

TEST_F(ModelDirectoryFaults, EachFaultIsRefusedThenRepairedInTheSameProcess) {
    for (const DirectoryFault& fault : directory_faults()) {
        SCOPED_TRACE(fault.name);
        TempDir work;
        const std::string dir = work.path() + "/model";
        copy_pristine(dir);
        fault.damage(dir);
        ChildProcess child(service_path(), {"--model-dir", dir});
        child.write_input(EMBED_1 + INFO_2);
        EXPECT_EQ(child.read_line(), REFUSED_1);
        EXPECT_EQ(child.read_line(), INFO_ANSWER_2);
        fs::remove_all(dir);
        copy_pristine(dir);
        child.write_input(EMBED_3);
        EXPECT_EQ(child.read_line(), *good_answer_);
        const auto r = child.finish();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// The weights file grows while the service reads it: whatever the service sees, a file longer
// than its size when opened, or a data region with bytes after the last tensor, it refuses it.
TEST_F(ModelDirectoryFaults, WeightsGrowingWhileReadAreRefused) {
    TempDir work;
    const std::string dir = work.path() + "/model";
    copy_pristine(dir);
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        const int fd = ::open((dir + "/model.safetensors").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, '\0');
        // At most 64 MiB, in case the answer is slow to come.
        for (int i = 0; i < 16384 && !stop.load(); ++i) {
            if (::write(fd, chunk.data(), chunk.size()) < 0) break;
        }
        ::close(fd);
    });
    ChildProcess child(service_path(), {"--model-dir", dir});
    child.write_input(EMBED_1 + INFO_2);
    EXPECT_EQ(child.read_line(), REFUSED_1);
    EXPECT_EQ(child.read_line(), INFO_ANSWER_2);
    stop = true;
    grower.join();
    fs::remove_all(dir);
    copy_pristine(dir);
    child.write_input(EMBED_3);
    EXPECT_EQ(child.read_line(), *good_answer_);
    EXPECT_EQ(child.finish().exit_status, 0);
}

// Failed loads keep nothing: a hundred loads that read the configuration and the tokenizer and
// then fail on the weights leave resident memory where the first ten left it.
TEST_F(ModelDirectoryFaults, HundredFailedLoadsKeepNoMemory) {
    TempDir work;
    const std::string dir = work.path() + "/model";
    copy_pristine(dir);
    fs::resize_file(dir + "/model.safetensors", fs::file_size(dir + "/model.safetensors") - 1);
    ChildProcess child(service_path(), {"--model-dir", dir});
    auto fail_loads = [&](int count) {
        for (int i = 0; i < count; ++i) {
            child.write_input(EMBED_1);
            ASSERT_EQ(child.read_line(), REFUSED_1);
        }
    };
    fail_loads(10);
    const std::uint64_t after_ten = resident_kib(child.pid());
    fail_loads(90);
    const std::uint64_t after_hundred = resident_kib(child.pid());
    ASSERT_GT(after_ten, 0u);
    // A load that kept even its configuration and tokenizer would add far more than this.
    // AddressSanitizer holds freed memory in its quarantine, so resident memory says nothing there.
    if (!built_with_address_sanitizer()) {
        EXPECT_LE(after_hundred, after_ten + 2048)
            << "VmRSS " << after_ten << " kB after 10, " << after_hundred << " kB after 100";
    }
    fs::remove_all(dir);
    copy_pristine(dir);
    child.write_input(EMBED_3);
    EXPECT_EQ(child.read_line(), *good_answer_);
    EXPECT_EQ(child.finish().exit_status, 0);
}

}  // namespace
