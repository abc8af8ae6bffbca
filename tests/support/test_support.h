// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Helpers shared by the tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Bit-exact comparison of float sequences; the failure message names the first differing index
// with both values and both bit patterns in hex.
::testing::AssertionResult same_bits(std::span<const float> want, std::span<const float> got);
::testing::AssertionResult same_bits(float want, float got);

// Hex form of a float's bit pattern, e.g. "0x3F800000".
std::string float_hex(float value);

// Whether this build runs under AddressSanitizer, or under AddressSanitizer or ThreadSanitizer:
// their shadow memory cannot live under an address-space limit and swells resident sizes, so
// tests that limit or measure those skip or loosen then.
bool built_with_address_sanitizer();
bool built_with_sanitizer();

// A fresh directory under the system's temporary directory, removed with its contents on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes bytes to path()/name and returns the full path.
    std::string write_file(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Path of a published tokenizer file in the shared fixtures folder beside the project
// (e.g. "bge-small-en"), or nullopt when that folder is absent.
std::optional<std::string> shared_tokenizer_path(const std::string& model);

// Skips the current test when the shared tokenizer fixture is absent; usage:
//   std::string path; SKIP_WITHOUT_SHARED_TOKENIZER("bert-base-uncased", path);
#define SKIP_WITHOUT_SHARED_TOKENIZER(model, path_var)                                 \
    do {                                                                               \
        auto found_path_ = shared_tokenizer_path(model);                               \
        if (!found_path_) GTEST_SKIP() << "shared fixture " << (model) << " absent"; \
        (path_var) = *found_path_;                                                     \
    } while (0)

// The command that runs a program built for the target on this machine: empty for a native
// build; for a cross build the toolchain's emulator (CMAKE_CROSSCOMPILING_EMULATOR, e.g.
// qemu-aarch64 -L <sysroot>), which tests put in front of the programs they start.
const std::vector<std::string>& target_emulator();
// True when the tests themselves run under user-mode emulation (a cross build).
inline bool under_emulation() { return !target_emulator().empty(); }

// Skips the current test under emulation, with the reason (what the emulator does not model:
// the address space it reserves, its speed, its own descriptors and threads).
#define SKIP_UNDER_EMULATION(reason)                                            \
    do {                                                                        \
        if (under_emulation()) GTEST_SKIP() << "under emulation: " << (reason); \
    } while (0)

// Deterministic pseudo-random numbers for tests (xorshift64*), never a std:: distribution.
class TestRng {
public:
    explicit TestRng(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ULL) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // Uniform in [-1, 1).
    float uniform() { return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0); }

private:
    std::uint64_t state_;
};
