// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Lines in, bytes out: the request loop's input reader (LineReader over a ByteSource, each line in
// a LineBuffer) and its buffered response writer (BufferedWriter over a ByteSink). Sources and
// sinks are abstract over the descriptor so that tests and the fuzzer run the loop in memory.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `capacity` bytes into `buffer`. Returns the count (0 at end of input) or -1 on a
    // read error.
    virtual long read(char* buffer, std::size_t capacity) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all `size` bytes or fails.
    virtual bool write_all(const char* data, std::size_t size) = 0;
};

// Descriptor-backed streams (standard input and output). EINTR is retried; on a descriptor in
// non-blocking mode, EAGAIN waits in poll() until it is ready, so the mode makes no difference.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    long read(char* buffer, std::size_t capacity) override;

private:
    int fd_;
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write_all(const char* data, std::size_t size) override;

private:
    int fd_;
};

// Collects everything written, in memory (tests, fuzzing, benchmarks).
class StringSink final : public ByteSink {
public:
    bool write_all(const char* data, std::size_t size) override {
        text.append(data, size);
        return true;
    }
    std::string text;
};

// The bytes of one line, in one block that grows by doubling. Below
// page_memory::OWN_MAPPING_BYTES the block comes from the heap (realloc); from there on it is a
// mapping of its own, advised whole for huge pages and grown with mremap, so that growing a long
// line copies no bytes and touches no page twice: a 300 MiB line peaks at 1.05 times its size.
// (A block grown by allocate, copy and free peaks at 1.67 times it, and at 2 times just past a
// doubling; advising only the unused tail of a C library mapping splits it in two, and the
// kernel's mremap of the whole block then fails, so that each doubling copies again.)
class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer() { release(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Appends n bytes; false, with the buffer as it was, when memory runs out.
    [[nodiscard]] bool append(const char* bytes, std::size_t n);
    // Room for n more bytes after the line, for a read to fill (then commit the bytes it wrote);
    // nullptr, with the buffer as it was, when memory runs out.
    [[nodiscard]] char* spare(std::size_t n);
    void commit(std::size_t n) { size_ += n; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Empties the buffer and gives its block back.
    void release();
    std::string_view view() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class LineReader {
public:
    enum class Status { LINE, LINE_NOT_HELD, INPUT_ENDED, READ_FAILED };
    explicit LineReader(ByteSource& source) : source_(source) {}
    // On LINE, `line` holds the line's bytes with its line feed, if it had one. No length limit
    // but memory: a line that cannot be held is LINE_NOT_HELD, with `line` emptied and released
    // and the rest of the line up to its line feed read and dropped.
    Status next(LineBuffer& line);

private:
    Status not_held(LineBuffer& line);
    Status skip_rest_of_line();
    // Reads the next chunk into the empty buffer; false on a read error.
    bool fill();

    ByteSource& source_;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// Buffered output. The first failed write is sticky: nothing more is written after it, and
// every later call reports failure.
class BufferedWriter {
public:
    explicit BufferedWriter(ByteSink& sink, std::size_t capacity = 1 << 16) : sink_(sink), buffer_(capacity) {}
    bool put(char c) {
        if (used_ == buffer_.size() && !drain()) return false;
        buffer_[used_++] = c;
        return ok_;
    }
    bool write(std::string_view bytes);
    // Writes out everything buffered.
    bool flush() { return drain(); }
    bool ok() const { return ok_; }

private:
    bool drain();

    ByteSink& sink_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};
