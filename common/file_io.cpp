// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// `err` is passed by value, so building the string cannot disturb the code being reported.
FileError errno_error(const char* what, int err) { return FileError{std::string(what) + ": " + std::strerror(err)}; }

// read() without EINTR; -1 with errno on failure.
ssize_t read_some(int fd, void* out, std::size_t size) {
    // Only an interrupted call is repeated. A short count goes back to the caller, so callers that
    // need more must loop; 0 means end of file.
    for (;;) {
        const ssize_t got = ::read(fd, out, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

RegularFile::~RegularFile() {
    // The move constructor leaves -1 in its source, so only the last owner closes the descriptor.
    if (fd_ >= 0) ::close(fd_);
}

// Reads from the descriptor's current position, which it advances, so it must run on a freshly
// opened file: a second call would meet the end at once and report a shrunken file.
Status<FileError> RegularFile::read_all(void* out) const {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size_) {
        const ssize_t got = read_some(fd_, p + done, size_ - done);
        if (got < 0) return fail(errno_error("cannot read file", errno));
        if (got == 0) return fail(FileError{"file shrank while being read"});
        done += static_cast<std::size_t>(got);
    }
    // size_ bytes are in; one more byte tells a file that grew from one that ends here. An empty
    // file skips the loop and still gets this test.
    char probe = 0;
    const ssize_t more = read_some(fd_, &probe, 1);
    if (more < 0) return fail(errno_error("cannot read file", errno));
    if (more > 0) return fail(FileError{"file grew while being read"});
    return Ok{};
}

Result<RegularFile, FileError> open_regular_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; reads of a regular
    // file do not heed it. O_NOCTTY: a terminal named here never becomes the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno_error("cannot open file", errno));
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    // Taken straight after fstat, before another call can overwrite errno.
    const int stat_errno = errno;
    // No RegularFile owns the descriptor yet, so each refusal must close it here.
    const auto refuse = [fd](FileError e) {
        ::close(fd);
        return fail(std::move(e));
    };
    if (!stated) return refuse(errno_error("cannot stat file", stat_errno));
    if (S_ISDIR(st.st_mode)) return refuse(FileError{"is a directory"});
    if (!S_ISREG(st.st_mode)) return refuse(FileError{"not a regular file"});
    // The sign is tested first, since the cast would turn a negative size into a huge one. The
    // bound keeps the size within size_t and pointer differences.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > PTRDIFF_MAX) {
        return refuse(FileError{"file too large to hold in memory"});
    }
    // From here the returned object owns the descriptor.
    return RegularFile(fd, static_cast<std::size_t>(st.st_size));
}

Result<std::string, FileError> read_whole_file(const std::string& path, FileExtent extent) {
    auto file = open_regular_file(path);
    if (!file) return fail(std::move(file).error());
    std::string bytes;
    try {
        // The cap is 16 * 1024 * 1024 = 16777216 bytes. The call sits inside the try because the
        // string it grows can throw.
        if (extent == FileExtent::TO_END) return file->read_to_end(std::size_t{16} << 20);
        bytes.resize(file->size());
    } catch (const std::bad_alloc&) {
        return fail(FileError{"file too large to hold in memory"});
    } catch (const std::length_error&) {
        return fail(FileError{"file too large to hold in memory"});
    }
    if (auto read = file->read_all(bytes.data()); !read) return fail(std::move(read).error());
    return bytes;
}

Result<std::string, FileError> RegularFile::read_to_end(std::size_t limit) const {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(fd_, chunk, sizeof chunk);
        if (got < 0) return fail(errno_error("cannot read file", errno));
        if (got == 0) return bytes;
        // bytes.size() never exceeds `limit`, so the subtraction cannot wrap. With a limit of 5000
        // and 4096 bytes held, 904 more are accepted and 905 refused.
        if (static_cast<std::size_t>(got) > limit - bytes.size()) return fail(FileError{"file too large to hold in memory"});
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

Status<FileError> RegularFile::read_at(std::uint64_t offset, void* out, std::size_t bytes) const {
    // Comparing with size_ - offset avoids offset + bytes, which could wrap. For a size of 100 and
    // offset 90, up to 10 bytes pass; offset 100 passes only with 0 bytes.
    if (offset > size_ || bytes > size_ - offset) return fail(FileError{"read beyond the end of the file"});
    auto* p = static_cast<char*>(out);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd_, p, bytes, static_cast<off_t>(offset));
        if (got < 0) {
            // Nothing has advanced yet, so the retry asks for the same range.
            if (errno == EINTR) continue;
            return fail(errno_error("cannot read file", errno));
        }
        if (got == 0) return fail(FileError{"file shrank while being read"});
        p += got;
        offset += static_cast<std::uint64_t>(got);
        bytes -= static_cast<std::size_t>(got);
    }
    return Ok{};
}

Status<FileError> RegularFile::check_unchanged() const {
    char probe = 0;
    ssize_t got = 0;
    do {
        // Offset size_ is one past the last expected byte, so getting a byte here means growth. A
        // file of the right length and a shorter one both give 0, which is why fstat follows.
        got = ::pread(fd_, &probe, 1, static_cast<off_t>(size_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(errno_error("cannot read file", errno));
    if (got > 0) return fail(FileError{"file grew while being read"});
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_error("cannot stat file", errno));
    if (static_cast<std::uint64_t>(st.st_size) != size_) return fail(FileError{"file shrank while being read"});
    return Ok{};
}
