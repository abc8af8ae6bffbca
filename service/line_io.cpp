// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/line_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/page_memory.h"

namespace {

// After EAGAIN on a descriptor the host handed over in non-blocking mode: waits until it is
// ready for `events`. False when poll itself fails.
bool wait_until_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        // There is no timeout. The returned events are not examined: a hang-up or error also ends
        // the wait, and the caller's next read or write then reports it.
        if (::poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// POSIX allows the two codes to differ, so both are tested.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Returns after the first successful read, which may deliver fewer bytes than asked for; 0 means
// end of input.
long FdSource::read(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if (!would_block(errno) || !wait_until_ready(fd_, POLLIN)) return -1;
    }
}

// Loops because write may take only part of the data. After a failure, some leading bytes may
// already have gone out.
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

bool LineBuffer::append(const char* bytes, std::size_t n) {
    // Needed for a buffer without a block: spare(0) would return its null data pointer, which
    // reads as out of memory.
    if (n == 0) return true;
    char* tail = spare(n);
    if (tail == nullptr) return false;
    std::memcpy(tail, bytes, n);
    size_ += n;
    return true;
}

// Leaves size_ alone, so the new bytes count only after commit. Growing may move the block, which
// invalidates earlier pointers and views.
char* LineBuffer::spare(std::size_t n) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap, whereas size_ + n could.
    if (n > capacity_ - size_) {
        if (n > SIZE_MAX / 2 - size_) return nullptr;
        // Doubling keeps the number of growths small, while size_ + n covers one large request:
        // with capacity 4096, size 4000 and n 65536, wanted is 69536.
        std::size_t wanted = std::max({capacity_ * 2, size_ + n, std::size_t{4096}});
        char* grown = nullptr;
        if (wanted < page_memory::OWN_MAPPING_BYTES) {
            // realloc accepts the initial null pointer, and on failure leaves the old block valid;
            // data_ is replaced only after the null check below.
            grown = static_cast<char*>(std::realloc(data_, wanted));
        } else {
            wanted = (wanted + page_memory::PAGE_BYTES - 1) / page_memory::PAGE_BYTES * page_memory::PAGE_BYTES;
            // The capacity alone records where the block came from: at or above the threshold it
            // is a mapping, below it a heap block. release() relies on the same rule.
            if (capacity_ >= page_memory::OWN_MAPPING_BYTES) {
                grown = static_cast<char*>(page_memory::grow(data_, capacity_, wanted));
            } else {
                // Crossing from heap to mapping copies the line once. The old block is freed only
                // when the mapping exists, so a failure loses nothing.
                grown = static_cast<char*>(page_memory::map(wanted));
                if (grown != nullptr) {
                    if (size_ > 0) std::memcpy(grown, data_, size_);
                    std::free(data_);
                }
            }
        }
        if (grown == nullptr) return nullptr;
        data_ = grown;
        capacity_ = wanted;
    }
    return data_ + size_;
}

// Resetting the fields makes the buffer reusable and a second release, such as the destructor's,
// harmless.
void LineBuffer::release() {
    if (capacity_ >= page_memory::OWN_MAPPING_BYTES) {
        page_memory::unmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Alternates between taking buffered bytes up to a line feed and reading more. Clearing keeps the
// line's block, so later lines reuse it. Bytes after the line feed stay between begin_ and end_
// for the next call.
LineReader::Status LineReader::next(LineBuffer& line) {
    line.clear();
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf != nullptr) {
                const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                if (!line.append(start, len)) return not_held(line);
                begin_ += len;
                return Status::LINE;
            }
            if (!line.append(start, end_ - begin_)) return not_held(line);
            begin_ = end_ = 0;
        }
        // A last line without a line feed is still delivered as LINE; the call after it finds an
        // empty line and returns INPUT_ENDED.
        if (ended_) return line.empty() ? Status::INPUT_ENDED : Status::LINE;
        if (line.size() >= buffer_.size()) {
            // A long line: read straight into it (the read buffer is empty here), which saves
            // copying it once more; what follows its line feed goes back to the read buffer.
            char* tail = line.spare(buffer_.size());
            if (tail == nullptr) return not_held(line);
            // The read is capped at the read buffer's size so that whatever follows the line feed
            // fits back into it.
            const long got = source_.read(tail, buffer_.size());
            if (got < 0) return Status::READ_FAILED;
            if (got == 0) {
                ended_ = true;
                continue;
            }
            const auto n = static_cast<std::size_t>(got);
            const void* lf = std::memchr(tail, '\n', n);
            if (lf == nullptr) {
                line.commit(n);
                continue;
            }
            // If 100 bytes arrive with the line feed at index 39, len is 40: those are committed
            // and the other 60 move to the read buffer.
            const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - tail) + 1;
            line.commit(len);
            std::memcpy(buffer_.data(), tail + len, n - len);
            begin_ = 0;
            end_ = n - len;
            return Status::LINE;
        }
        if (!fill()) return Status::READ_FAILED;
    }
}

// A failed append took none of its bytes: they are still buffered, and skipping goes on from them.
LineReader::Status LineReader::not_held(LineBuffer& line) {
    // Gives the memory back before reading on, since skipping needs only the read buffer.
    line.release();
    return skip_rest_of_line();
}

// Stops just past the line feed, so the next call starts on a fresh line. Input ending first still
// reports LINE_NOT_HELD, and INPUT_ENDED comes with the following call.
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

// Call only when begin_ equals end_, as unread bytes would be overwritten. End of input counts as
// success and sets ended_, which the callers test on their next pass.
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

// used_ returns to 0 even when the sink fails; the bytes are dropped and ok_ blocks further
// output.
bool BufferedWriter::drain() {
    if (!ok_) return false;
    if (used_ > 0) {
        ok_ = sink_.write_all(buffer_.data(), used_);
        used_ = 0;
    }
    return ok_;
}

// Success means accepted, not yet delivered: a sink error may show only at a later drain.
bool BufferedWriter::write(std::string_view bytes) {
    if (!ok_) return false;
    // Draining first keeps the byte order. With 65000 of 65536 bytes used, 1000 more cause a drain
    // and are then buffered, while 70000 go straight to the sink after it.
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
