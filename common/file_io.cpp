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
