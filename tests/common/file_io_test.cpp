// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include <gtest/gtest.h>

#include <string>

#include "common/file_io.h"
#include "tests/support/test_support.h"

namespace {

// The kernel's own files state a size that is not their content's: read exactly as stated they
// are refused, read to the end they give their text.
TEST(ReadWholeFile, KernelFilesAreReadToTheirEnd) {
    auto to_end = read_whole_file("/proc/self/status", FileExtent::TO_END);
    ASSERT_TRUE(to_end.ok()) << to_end.error().message;
    EXPECT_EQ(to_end->rfind("Name:", 0), 0u) << to_end.value();
    auto stated = read_whole_file("/proc/self/status");
    ASSERT_FALSE(stated.ok());
    EXPECT_NE(stated.error().message.find("grew"), std::string::npos) << stated.error().message;
}

TEST(ReadWholeFile, BothExtentsReadAnOrdinaryFileWhole) {
    TempDir dir;
    const std::string bytes = std::string(10000, 'a') + "end";
    const std::string path = dir.write_file("f", bytes);
    for (FileExtent extent : {FileExtent::STATED, FileExtent::TO_END}) {
        auto got = read_whole_file(path, extent);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got.value(), bytes);
    }
    for (FileExtent extent : {FileExtent::STATED, FileExtent::TO_END}) {
        EXPECT_FALSE(read_whole_file("/dev/zero", extent).ok());
        EXPECT_FALSE(read_whole_file(dir.path(), extent).ok());
    }
}

}  // namespace
