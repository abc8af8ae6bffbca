// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Soak run of the service executable: one process, many thousands of mixed requests written
// ahead by a writer thread while this thread checks every answer's shape, id and order; resident
// memory and open descriptors sampled from /proc must stay flat after a warm-up.
//
//   service_soak [--seconds N]    (default 120)
//
// Prints the counts and the samples; exits 1 on the first wrong answer or when memory or
// descriptors grew.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/child_process.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"

namespace {

enum class Expect { INFO, INVALID, UNKNOWN, NOT_EMBEDDED, VECTORS };

struct Pending {
    Expect expect;
    std::uint64_t id;
    std::vector<std::string> texts;  // VECTORS: the texts as decoded by the service
};

constexpr std::size_t MAX_TEXT_BYTES = 5'242'880;
// Memory and descriptors are judged from the end of the first quarter of the run.
constexpr double WARM_UP_SHARE = 0.25;
// Growth allowed after the warm-up: room for the allocator's own bookkeeping, far below what
// keeping any one large request (a 5 MiB text at least) would add.
constexpr std::uint64_t RSS_GROWTH_KIB = 4 * 1024;
constexpr std::chrono::milliseconds SAMPLE_INTERVAL{250};

const char* const WORDS[] = {"hello", "world", "the", "quick", "brown", "fox", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87",
                             "running", "jumps", "over", "lazy", "dog", "[SEP]", "unaffable", "42"};

const char* const MALFORMED[] = {
    "",
    "   ",
    "nonsense",
    "{\"id\":1,\"op\":\"info\"} x",
    "{\"id\":\"7\",\"op\":\"info\"}",
    "{\"id\":7.0,\"op\":\"info\"}",
    "{\"id\":-1,\"op\":\"info\"}",
    "{\"id\":18446744073709551616,\"op\":\"info\"}",
    "{\"id\":7,\"op\":\"embed\",\"texts\":null}",
    "{\"id\":7,\"op\":\"embed\",\"texts\":[\"a\tb\"]}",
    "{\"id\":7,\"op\":\"embed\",\"texts\":[\"\\ud800\"]}",
    "{\"id\":7,\"op\":\"embed\",\"texts\":[1]}",
    "{\"id\":7,\"id\":8,\"op\":\"info\"}",
    "[7]",
    "[7,\"info\",[],1]",
    "{\"id\":7,\"op\":\"info\"",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
    "{\"op\":\"info\"}",
};

class Soak {
public:
    Soak(const std::string& model_dir, double seconds)
        : child_(service_path(), {"--model-dir", model_dir}), seconds_(seconds) {}

    int run() {
        start_ = std::chrono::steady_clock::now();
        last_sample_ = start_;
        std::thread writer([&] { write_requests(); });
        const bool ok = check_answers();
        stop_ = true;
        if (!ok) child_.close_output();  // a writer blocked on a full pipe then fails and stops
        writer.join();
        const auto r = child_.finish();
        std::printf("requests answered: %llu in %.0f s (info %llu, invalid %llu, unknown %llu, refused embeds %llu, "
                    "embeds %llu with %llu texts)\n",
                    static_cast<unsigned long long>(answered_), seconds_, counts_[0], counts_[1], counts_[2],
                    counts_[3], counts_[4], static_cast<unsigned long long>(texts_embedded_));
        bool good = ok;
        if (r.exit_status != 0 || !r.err.empty()) {
            std::printf("FAIL: exit status %d, stderr \"%s\"\n", r.exit_status, r.err.c_str());
            good = false;
        }
        good = judge_samples() && good;
        std::printf(good ? "soak: ok\n" : "soak: FAILED\n");
        return good ? 0 : 1;
    }

private:
    std::string random_text() {
        const std::uint64_t pick = rng_.next() % 1000;
        if (pick == 0) return std::string(MAX_TEXT_BYTES, 'a');  // exactly at the limit
        if (pick < 5) return std::string(100'000 + rng_.next() % 100'000, 'b');
        std::string text;
        const std::uint64_t words = rng_.next() % (pick < 10 ? 600 : 12);
        for (std::uint64_t i = 0; i < words; ++i) {
            if (i > 0) text += ' ';
            text += WORDS[rng_.next() % (sizeof WORDS / sizeof WORDS[0])];
        }
        return text;
    }

    // Far more than 512 tokens of words; the first text is exactly at the byte limit.
    static std::string largest_text(std::uint64_t index) {
        if (index == 0) return std::string(MAX_TEXT_BYTES, 'a');
        std::string text;
        for (std::uint64_t i = 0; i < 700; ++i) {
            if (i > 0) text += ' ';
            text += WORDS[(i + index) % (sizeof WORDS / sizeof WORDS[0])];
        }
        return text;
    }

    // One request line and what its answer must be.
    std::string next_request(std::uint64_t id, Pending& p) {
        p.id = id;
        const std::string id_text = std::to_string(id);
        const std::uint64_t pick = rng_.next() % 100;
        if (pick < 20) {
            p.expect = Expect::INFO;
            return pick % 2 ? "{\"id\":" + id_text + ",\"op\":\"info\"}" : "[" + id_text + ",\"info\",[\"x\"]]";
        }
        if (pick < 35) {
            p.expect = Expect::INVALID;
            return MALFORMED[rng_.next() % (sizeof MALFORMED / sizeof MALFORMED[0])];
        }
        if (pick < 42) {
            p.expect = Expect::UNKNOWN;
            return "{\"id\":" + id_text + ",\"op\":\"" + (pick % 2 ? "Embed" : "") + "\"}";
        }
        if (pick < 47) {
            // Over the limits: 17 texts, or one text a byte too long.
            p.expect = Expect::NOT_EMBEDDED;
            if (pick % 2) {
                std::string line = "{\"id\":" + id_text + ",\"op\":\"embed\",\"texts\":[\"a\"";
                for (int i = 0; i < 16; ++i) line += ", \"b\"";
                return line + "]}";
            }
            return "{\"id\":" + id_text + ",\"op\":\"embed\",\"texts\":[\"" + std::string(MAX_TEXT_BYTES + 1, 'c') +
                   "\"]}";
        }
        p.expect = Expect::VECTORS;
        // The first embed is the largest shape a request can have (16 texts cut at 512 tokens, one
        // of them at the byte limit), so that every buffer the service keeps for reuse has reached
        // its full size within the warm-up, whatever mix the random requests happen to have.
        const bool largest = !sent_largest_;
        sent_largest_ = true;
        const std::uint64_t count = largest ? 16 : 1 + rng_.next() % 16;
        std::string line = "{\"op\":\"embed\",\"texts\":[";
        for (std::uint64_t i = 0; i < count; ++i) {
            p.texts.push_back(largest ? largest_text(i) : random_text());
            line += (i ? ",\"" : "\"") + p.texts.back() + "\"";
        }
        return line + "],\"id\":" + id_text + "}";
    }

    void write_requests() {
        const auto end = start_ + std::chrono::duration<double>(seconds_);
        for (std::uint64_t id = 0; !stop_ && std::chrono::steady_clock::now() < end; ++id) {
            Pending p;
            const std::string line = next_request(id, p) + (id % 5 == 0 ? "\r\n" : "\n");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_.push_back(std::move(p));
            }
            child_.write_input(line);
        }
        child_.close_input();
    }

    bool check_answer(const std::string& line, const Pending& p) {
        const std::string id = std::to_string(p.id);
        switch (p.expect) {
            case Expect::INFO: return line == "{\"dim\":384,\"id\":" + id + ",\"model\":\"bge-small-en-v1.5\"}\n";
            case Expect::INVALID: return line == "{\"error\":\"Invalid request\",\"id\":null}\n";
            case Expect::UNKNOWN: return line == "{\"error\":\"Unknown operation\",\"id\":" + id + "}\n";
            case Expect::NOT_EMBEDDED: return line == "{\"error\":\"Could not embed texts\",\"id\":" + id + "}\n";
            case Expect::VECTORS: break;
        }
        const std::string head = "{\"id\":" + id + ",\"vectors\":[";
        if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 3 ||
            line.compare(line.size() - 3, 3, "]}\n") != 0) {
            return false;
        }
        // Each inner array: 384 numbers; the same text always gives the same text of numbers.
        std::size_t at = head.size();
        for (std::size_t t = 0; t < p.texts.size(); ++t) {
            if (t > 0 && line[at++] != ',') return false;
            if (line[at] != '[') return false;
            const std::size_t close = line.find(']', at);
            if (close == std::string::npos) return false;
            const std::string vector = line.substr(at, close + 1 - at);
            std::size_t commas = 0;
            for (char c : vector) commas += c == ',';
            if (commas != 383 || vector.find("null") != std::string::npos) return false;
            if (p.texts[t].size() < 200) {
                auto [it, fresh] = seen_.emplace(p.texts[t], vector);
                if (!fresh && it->second != vector) return false;
            }
            at = close + 1;
        }
        texts_embedded_ += p.texts.size();
        return at + 3 == line.size();
    }

    struct Sample {
        double seconds;
        std::uint64_t answered;
        std::uint64_t rss_kib;
        std::size_t descriptors;
    };

    void sample() {
        last_sample_ = std::chrono::steady_clock::now();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        samples_.push_back({t, answered_, resident_kib(child_.pid()), open_descriptors(child_.pid())});
    }

    // The first sample after the warm-up against every later one.
    bool judge_samples() const {
        const Sample* warm = nullptr;
        const Sample* highest = nullptr;
        bool same_descriptors = true;
        for (const Sample& s : samples_) {
            if (s.seconds < WARM_UP_SHARE * seconds_) continue;
            if (warm == nullptr) warm = &s;
            if (highest == nullptr || s.rss_kib > highest->rss_kib) highest = &s;
            same_descriptors = same_descriptors && s.descriptors == warm->descriptors;
        }
        if (warm == nullptr || warm == &samples_.back()) {
            std::printf("FAIL: too few samples after the warm-up to judge memory\n");
            return false;
        }
        const Sample& last = samples_.back();
        std::printf("VmRSS kB: %llu at request %llu (after warm-up), highest %llu at request %llu, %llu at request "
                    "%llu (last); descriptors %zu, last %zu\n",
                    static_cast<unsigned long long>(warm->rss_kib), static_cast<unsigned long long>(warm->answered),
                    static_cast<unsigned long long>(highest->rss_kib),
                    static_cast<unsigned long long>(highest->answered), static_cast<unsigned long long>(last.rss_kib),
                    static_cast<unsigned long long>(last.answered), warm->descriptors, last.descriptors);
        bool good = true;
        // AddressSanitizer keeps freed memory in its quarantine: resident memory is not judged there.
        if (!built_with_address_sanitizer() && highest->rss_kib > warm->rss_kib + RSS_GROWTH_KIB) {
            std::printf("FAIL: resident memory grew by more than %llu kB\n",
                        static_cast<unsigned long long>(RSS_GROWTH_KIB));
            good = false;
        }
        if (!same_descriptors) {
            std::printf("FAIL: open descriptors changed\n");
            good = false;
        }
        return good;
    }

    bool check_answers() {
        for (;;) {
            const std::string line = child_.read_line();
            if (line.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.empty()) return true;
                std::printf("FAIL: output ended with %zu requests unanswered\n", pending_.size());
                return false;
            }
            Pending p;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.empty()) {
                    std::printf("FAIL: an answer to no request: %.200s\n", line.c_str());
                    return false;
                }
                p = std::move(pending_.front());
                pending_.pop_front();
            }
            if (!check_answer(line, p)) {
                std::printf("FAIL: request %llu answered %.300s\n", static_cast<unsigned long long>(p.id),
                            line.c_str());
                return false;
            }
            ++counts_[static_cast<int>(p.expect)];
            ++answered_;
            // Every 100 answers, and at least every quarter second: a sanitizer build on a busy
            // machine may answer fewer than 100 requests in a short run.
            if (answered_ % 100 == 0 || std::chrono::steady_clock::now() - last_sample_ >= SAMPLE_INTERVAL) sample();
        }
    }

    ChildProcess child_;
    double seconds_;
    TestRng rng_{20261216};
    std::mutex mutex_;
    std::deque<Pending> pending_;
    std::atomic<bool> stop_{false};
    std::map<std::string, std::string> seen_;
    std::uint64_t answered_ = 0;
    unsigned long long counts_[5] = {};
    std::uint64_t texts_embedded_ = 0;
    bool sent_largest_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_sample_;
    std::vector<Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    TempDir dir;
    ModelRecipe recipe;
    recipe.layers = 1;
    if (!write_model_directory(dir.path(), recipe).ok()) {
        std::printf("FAIL: cannot write the model directory\n");
        return 1;
    }
    return Soak(dir.path(), seconds).run();
}
