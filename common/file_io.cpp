#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

FileError errno_error(const char* what, int err) { return FileError{std::string(what) + ": " + std::strerror(err)}; }

}  // namespace

Result<std::string, FileError> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error("cannot open file", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_error("cannot stat file", err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(FileError{"is a directory"});
    }
    std::string bytes;
    try {
        if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[1 << 16];
        for (;;) {
            // Read straight into the string's spare capacity when the size is known.
            if (bytes.size() < bytes.capacity()) {
                const std::size_t old = bytes.size();
                const std::size_t want = bytes.capacity() - old;
                bytes.resize(bytes.capacity());
                const ssize_t got = ::read(fd, bytes.data() + old, want);
                if (got < 0) {
                    if (errno == EINTR) {
                        bytes.resize(old);
                        continue;
                    }
                    const int err = errno;
                    ::close(fd);
                    return fail(errno_error("cannot read file", err));
                }
                bytes.resize(old + static_cast<std::size_t>(got));
                if (got == 0) break;
                continue;
            }
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                return fail(errno_error("cannot read file", err));
            }
            if (got == 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return fail(FileError{"file too large to hold in memory"});
    } catch (const std::length_error&) {
        ::close(fd);
        return fail(FileError{"file too large to hold in memory"});
    }
    ::close(fd);
    return bytes;
}

Result<InputFile, FileError> InputFile::open(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO with no writer would wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno_error("cannot open file", errno));
    InputFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_error("cannot stat file", errno));
    if (S_ISDIR(st.st_mode)) return fail(FileError{"is a directory"});
    if (!S_ISREG(st.st_mode)) return fail(FileError{"not a regular file"});
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status<FileError> InputFile::read_at(std::uint64_t offset, void* out, std::size_t bytes) const {
    if (offset > size_ || bytes > size_ - offset) return fail(FileError{"read beyond the end of the file"});
    auto* p = static_cast<char*>(out);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd_, p, bytes, static_cast<off_t>(offset));
        if (got < 0) {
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

Status<FileError> InputFile::check_unchanged() const {
    char probe = 0;
    ssize_t got = 0;
    do {
        got = ::pread(fd_, &probe, 1, static_cast<off_t>(size_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(errno_error("cannot read file", errno));
    if (got > 0) return fail(FileError{"file grew while being read"});
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_error("cannot stat file", errno));
    if (static_cast<std::uint64_t>(st.st_size) != size_) return fail(FileError{"file shrank while being read"});
    return Ok{};
}
