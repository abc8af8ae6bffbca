// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/support/test_support.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Supplies what tests need from their surroundings: the emulator command, which sanitizer is built
// in, bit-exact float comparison, temporary directories and fixture paths. The emulator command
// and source directory are fixed by build macros, and the sanitizer answers are chosen by the
// preprocessor. The command is split once, on first use, and later calls share that list by
// reference.
const std::vector<std::string>& target_emulator() {
    // EMBED_TARGET_EMULATOR is the emulator command, its words separated by '|'.
    static const std::vector<std::string> command = [] {
        std::vector<std::string> items;
        const std::string list = EMBED_TARGET_EMULATOR;
        std::size_t start = 0;
        while (start < list.size()) {
            std::size_t end = list.find('|', start);
            if (end == std::string::npos) end = list.size();
            // Empty words are dropped: "a||b" gives "a" and "b", since the second separator is
            // found at its own start position.
            if (end > start) items.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return items;
    }();
    return command;
}

// GCC defines a macro for this, while Clang answers through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it in the same condition.
bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool built_with_sanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return built_with_address_sanitizer();
#endif
#else
    return built_with_address_sanitizer();
#endif
}

std::string float_hex(float value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(std::bit_cast<std::uint32_t>(value)));
    return buf;
}

::testing::AssertionResult same_bits(std::span<const float> want, std::span<const float> got) {
    // The sizes must match before the loop, which indexes both spans by the length of want.
    if (want.size() != got.size()) {
        return ::testing::AssertionFailure() << "size: want " << want.size() << " got " << got.size();
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Comparing bits tells 0.0 from -0.0 and lets a NaN match an identical NaN, neither of
        // which == would do.
        if (std::bit_cast<std::uint32_t>(want[i]) != std::bit_cast<std::uint32_t>(got[i])) {
            std::ostringstream os;
            // Nine significant digits are enough to tell any two different floats apart in
            // decimal.
            os.precision(9);
            os << "[" << i << "] want " << float_hex(want[i]) << " (" << want[i] << ") got " << float_hex(got[i]) << " ("
               << got[i] << ")";
            return ::testing::AssertionFailure() << os.str();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(float want, float got) {
    return same_bits(std::span<const float>(&want, 1), std::span<const float>(&got, 1));
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "embed-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and templ
    // then holds the real name.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code form reports a failed removal without a filesystem exception, which would end
    // the program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write_file(const std::string& name, const std::string& bytes) const {
    const std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    // Writing by length keeps zero bytes inside the content; the stream is flushed and closed as
    // the function returns.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::optional<std::string> shared_tokenizer_path(const std::string& model) {
    const std::filesystem::path p =
        std::filesystem::path(EMBED_SOURCE_DIR) / ".." / "shared" / "fixtures" / "tokenizers" / model / "tokenizer.json";
    std::error_code ec;
    // With an error_code, a path that cannot be examined counts as absent instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    return p.string();
}
