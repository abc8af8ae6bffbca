#pragma once
// Whole-file reads: open, read everything into memory with one read loop, close.

#include <string>

#include "common/result.h"

struct FileError {
    std::string message;  // e.g. "cannot open file: No such file or directory"
};

// path: raw bytes. Fails when the file cannot be opened or read, is a directory, or is too
// large to hold in memory.
[[nodiscard]] Result<std::string, FileError> read_whole_file(const std::string& path);
