// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// After EAGAIN on a descriptor the host handed over in non-blocking mode: waits until it is
// ready for `events`. False when poll itself fails.
bool wait_until_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        // Waits without a time limit. An error or hang-up also counts as ready, leaving the
        // repeated read or write to report it.
        if (::poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Interrupted and not-ready reads are repeated, so -1 means a real read error or a failed poll.
long FdSource::read(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        // errno must be tested before waiting, because poll may overwrite it.
        if (!would_block(errno) || !wait_until_ready(fd_, POLLIN)) return -1;
    }
}

// Advances past each partial write until nothing is left; a size of 0 succeeds without a system
// call.
bool FdSink::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno) && wait_until_ready(fd_, POLLOUT)) continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Turns running out of memory, or exceeding the string's maximum length, into LINE_NOT_HELD
// instead of letting the exception out.
LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    try {
        return read_line(line);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // append() gives the strong guarantee: the bytes it failed to take are still buffered.
    std::string().swap(line);
    // Swapping with an empty string has released the memory that clear() would keep. Skipping then
    // appends nothing to the line.
    return skip_rest_of_line();
}

// May throw from append, so next() wraps it. It gathers chunks until a line feed or the end of
// input.
LineReader::Status LineReader::read_line(std::string& line) {
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf != nullptr) {
                const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                // Must come before begin_ moves: if it throws, the skip still finds this line's
                // bytes and its line feed in the buffer.
                line.append(start, len);
                begin_ += len;
                return Status::LINE;
            }
            line.append(start, end_ - begin_);
            begin_ = end_ = 0;
        }
        // Unterminated final text counts as a line; only an empty one means the input has ended.
        if (ended_) return line.empty() ? Status::INPUT_ENDED : Status::LINE;
        if (!fill()) return Status::READ_FAILED;
    }
}

// Discards whole chunks until one holds a line feed, and keeps what follows it for the next line.
LineReader::Status LineReader::skip_rest_of_line() {
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf != nullptr) {
                begin_ += static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                return Status::LINE_NOT_HELD;
            }
            begin_ = end_ = 0;
        }
        if (ended_) return Status::LINE_NOT_HELD;
        if (!fill()) return Status::READ_FAILED;
    }
}

// Overwrites the buffer from its start, so all earlier bytes must have been consumed. A read of 0
// bytes returns true with ended_ set.
bool LineReader::fill() {
    const long got = source_.read(buffer_.data(), buffer_.size());
    if (got < 0) return false;
    if (got == 0) {
        ended_ = true;
        return true;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
}

// Once a write has failed, the sink is not called again.
bool BufferedWriter::drain() {
    if (!ok_) return false;
    if (used_ > 0) {
        ok_ = sink_.write_all(buffer_.data(), used_);
        used_ = 0;
    }
    return ok_;
}

// Small pieces gather in the buffer. A piece at least as large as the whole buffer skips the copy,
// but only after older bytes have been drained, so the order holds.
bool BufferedWriter::write(std::string_view bytes) {
    if (!ok_) return false;
    if (bytes.size() > buffer_.size() - used_) {
        if (!drain()) return false;
        if (bytes.size() >= buffer_.size()) {
            ok_ = sink_.write_all(bytes.data(), bytes.size());
            return ok_;
        }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}
