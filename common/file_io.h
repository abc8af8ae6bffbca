#pragma once
// Whole-file reads: open, read everything into memory with one read loop, close.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

struct FileError {
    std::string message;  // e.g. "cannot open file: No such file or directory"
};

// path: raw bytes. Fails when the file cannot be opened or read, is a directory, or is too
// large to hold in memory.
[[nodiscard]] Result<std::string, FileError> read_whole_file(const std::string& path);

// A file opened for reading at known offsets: a regular file (anything else is refused like a
// missing file), opened without blocking and closed when the object goes. size() is the length
// fstat reported when it was opened; reads past it, or a file that has since grown or shrunk,
// are failures.
class InputFile {
public:
    [[nodiscard]] static Result<InputFile, FileError> open(const std::string& path);
    InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    std::uint64_t size() const { return size_; }
    // Exactly `bytes` bytes from `offset` into `out`.
    [[nodiscard]] Status<FileError> read_at(std::uint64_t offset, void* out, std::size_t bytes) const;
    // Fails when the file is no longer size() bytes long.
    [[nodiscard]] Status<FileError> check_unchanged() const;

private:
    InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};
