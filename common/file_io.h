// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Whole-file reads: open, read everything into memory with one read loop, close.
//
// Only regular files are read. The file is opened without blocking (a FIFO with no writer would
// otherwise hold open() forever) and checked with fstat before a byte is read, so a FIFO, a
// device such as /dev/zero or a socket is refused like a missing file. Exactly the size fstat
// reported is read; a file that turns out shorter or longer while being read is refused too.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

struct FileError {
    std::string message;  // e.g. "cannot open file: No such file or directory"
};

// An open regular file and its size as fstat reported it; closes the descriptor when destroyed.
class RegularFile {
public:
    RegularFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    std::size_t size() const { return size_; }
    // Reads exactly size() bytes into `out`. Fails when the file ends early, holds more bytes than
    // fstat reported, or cannot be read.
    [[nodiscard]] Status<FileError> read_all(void* out) const;
    // Reads from the current position to the end, whatever size() says; fails beyond `limit`
    // bytes. Throws bad_alloc.
    [[nodiscard]] Result<std::string, FileError> read_to_end(std::size_t limit) const;
    // Reads exactly `bytes` bytes from `offset`, within size(), into `out`; a file that ends early
    // is refused. The file position is left alone.
    [[nodiscard]] Status<FileError> read_at(std::uint64_t offset, void* out, std::size_t bytes) const;
    // Fails when the file is no longer size() bytes long: for readers that read parts with read_at.
    [[nodiscard]] Status<FileError> check_unchanged() const;

private:
    int fd_;
    std::size_t size_;
};

// path: raw bytes. Fails when the file cannot be opened, is not a regular file (a directory, a
// FIFO, a device, a socket), or is larger than this process can address.
[[nodiscard]] Result<RegularFile, FileError> open_regular_file(const std::string& path);

// How much of a file read_whole_file reads.
enum class FileExtent {
    STATED,  // exactly the size fstat reported; a file that turns out shorter or longer is refused
    TO_END,  // whatever there is up to the end: the kernel's own files (/proc, cgroup controls)
             // state a size of 0 or of one page, whatever they hold; at most 16 MiB
};

// path: raw bytes. Fails as open_regular_file does, when the file cannot be read whole, and when
// it is too large to hold in memory.
[[nodiscard]] Result<std::string, FileError> read_whole_file(const std::string& path,
                                                             FileExtent extent = FileExtent::STATED);
