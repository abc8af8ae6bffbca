// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// tokenize: prints the token ids the service would embed for each text.
//
//   tokenize --tokenizer FILE [--details]
//
// Loads FILE, applies the service's settings (padding off, truncation at 512 tokens, longest
// first, to the right, stride 0), then reads one JSON string per line from standard input and
// writes one line per input line, in order: the JSON array of ids (special tokens added), or
// {"error": "..."} when the line is not a JSON string or the text does not encode. With
// --details each line is an object {"ids": [...], "tokens": [...], "offsets": [[start, end], ...]}.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/working_allocator.h"

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

std::string error_line(std::string_view message) {
    std::string out = "{\"error\":";
    append_json_string(out, message);
    out += "}";
    return out;
}

std::string ids_json(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(ids[i]);
    }
    out.push_back(']');
    return out;
}

std::string details_json(const TokenEncoding& e) {
    std::string out = "{\"ids\":";
    out += ids_json(e.ids);
    out += ",\"tokens\":[";
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, e.tokens[i]);
    }
    out += "],\"offsets\":[";
    for (std::size_t i = 0; i < e.offsets.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        out += std::to_string(e.offsets[i].start);
        out.push_back(',');
        out += std::to_string(e.offsets[i].end);
        out.push_back(']');
    }
    out += "]}";
    return out;
}

// Standard input, line by line, through one buffer that keeps its room from line to line and
// lives in huge-page mappings once large (a 5 MiB line read into fresh 4 KiB pages costs more
// than tokenising it).
class LineReader {
public:
    // The next line without its line feed; false at the end of the input.
    bool next(std::string_view& line) {
        for (;;) {
            // The buffer has no storage before the first read: memchr must not see its null data().
            const void* nl = scanned_ < end_ ? std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_) : nullptr;
            if (nl != nullptr) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
                line = std::string_view(buffer_.data() + start_, at - start_);
                start_ = scanned_ = at + 1;
                return true;
            }
            scanned_ = end_;
            if (ended_) {
                if (start_ == end_) return false;
                line = std::string_view(buffer_.data() + start_, end_ - start_);
                start_ = scanned_ = end_;
                return true;
            }
            fill();
        }
    }

private:
    void fill() {
        // The unfinished line moves to the front; the buffer doubles when it is all line.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            scanned_ -= start_;
            start_ = 0;
        }
        if (end_ == buffer_.size()) buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 1 << 16));
        const ssize_t got = ::read(0, buffer_.data() + end_, buffer_.size() - end_);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return;
            ended_ = true;
            return;
        }
        end_ += static_cast<std::size_t>(got);
    }

    std::vector<char, WorkingAllocator<char>> buffer_;
    std::size_t start_ = 0;    // first byte of the current line
    std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
    std::size_t end_ = 0;      // bytes read
    bool ended_ = false;
};

int usage() {
    std::fputs("usage: tokenize --tokenizer FILE [--details] < lines-of-json-strings\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool details = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tokenizer" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--details") {
            details = true;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    auto loaded = load_tokenizer_file(path);
    if (!loaded) {
        std::fprintf(stderr, "tokenize: cannot load %s: %s\n", path.c_str(), loaded.error().message.c_str());
        return 1;
    }
    TextTokenizer tokenizer = std::move(loaded.value());
    clear_padding(tokenizer);
    TruncationSettings truncation;
    truncation.max_length = 512;
    truncation.stride = 0;
    if (auto set = set_truncation(tokenizer, truncation); !set) {
        std::fprintf(stderr, "tokenize: %s\n", set.error().message.c_str());
        return 1;
    }
    LineReader lines;
    std::string_view line;
    std::string text;
    while (lines.next(line)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Decoding never lengthens a string: one allocation holds the text.
        text.clear();
        text.reserve(line.size());
        json::Reader reader(line);
        bool lone = false;
        std::string out;
        if (!reader.read_string(text, &lone) || !reader.finish()) {
            out = error_line("line is not a JSON string: " + reader.error().describe());
        } else if (lone) {
            out = error_line("text holds a lone surrogate");
        } else {
            if (details) {
                auto encoded = encode_text(tokenizer, text, true);
                out = encoded ? details_json(encoded.value()) : error_line(encoded.error().message);
            } else {
                auto ids = encode_ids(tokenizer, text, true);
                out = ids ? ids_json(ids.value()) : error_line(ids.error().message);
            }
        }
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
