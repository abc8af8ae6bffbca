// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "tests/service/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

namespace {

// Close-on-exec keeps the parent's ends out of the started program: a child still holding the
// write end of its own stdin would never see end of file there. The copies that dup2 makes on 0, 1
// and 2 don't carry the flag, so those stay open.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

std::string service_path() { return EMBEDDING_SERVICE_PATH; }

// Each pass takes the first word of a line and, if it isn't the wanted key with its colon, skips
// the rest of that line. A file that can't be opened fails the first extraction and gives 0, the
// same as a field that isn't there.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field + ":") {
            std::uint64_t kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

bool limit_address_space(pid_t pid, std::uint64_t bytes) {
    // The soft limit only, so that it can be raised again.
    rlimit limit{};
    // With a null new limit, prlimit only reads. A soft limit above the hard one is refused here,
    // so RLIM_INFINITY works only while the hard limit is itself unlimited.
    if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0 || bytes > limit.rlim_max) return false;
    limit.rlim_cur = bytes;
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold spaces.
    const auto close = stat.rfind(')');
    // The last parenthesis is the one that counts, as the name may hold some too: in "12 (a) b) S
    // 1" the state is two characters after it, past the space.
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

std::size_t open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* e = ::readdir(dir)) {
        // Skips "." and "..". For the caller's own pid, the descriptor opened by opendir is
        // counted as well.
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, bool close_stdin)
    : ChildProcess(program, args, ChildOptions{.close_stdin = close_stdin}) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    const bool close_stdin = options.close_stdin;
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // A cross build's program starts through the emulator, which then runs in the child's place.
    std::vector<std::string> argv_store = target_emulator();
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These point into the strings of argv_store, which must not change from here on. Building the
    // list before the fork also spares the child any allocation, which could hang if another
    // thread held the heap lock.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // If execv fails, the child leaves with status 127 through _exit, which skips the exit
    // handlers and buffered output copied from the parent.
    if (pid_ == 0) {
        if (close_stdin) {
            ::close(0);
        } else {
            ::dup2(in[0], 0);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (options.nonblocking_stdio) {
            for (int fd : {0, 1}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        ::execv(argv_store[0].c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed first, because the parent's own copy of a write end would keep
    // reads of the outputs from ever reaching end of file.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (close_stdin) close_input();
}

ChildProcess::~ChildProcess() {
    // finish sets pid_ to -1 after reaping, so a process number that may since have been reused is
    // not killed here.
    if (pid_ > 0) {
        close_input();
        close_output();
        if (err_ >= 0) ::close(err_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::write_input(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Blocks while the pipe is full and may write only a part. With SIGPIPE ignored by the
        // constructor, a closed reader shows up as an error here instead of ending the test
        // process.
        const ssize_t put = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return;  // the child closed its input; the test checks the outcome
        }
        done += static_cast<std::size_t>(put);
    }
}

void ChildProcess::close_input() {
    if (in_ >= 0) ::close(in_);
    // Makes a second call harmless, where closing the old number again could hit an unrelated
    // descriptor.
    in_ = -1;
}

void ChildProcess::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

// One read may bring several lines, and the surplus waits in pending_: after "a\nb" the call
// returns "a\n" and keeps "b". At end of file or on an error the remainder comes back without a
// line feed, empty if there is none.
std::string ChildProcess::read_line() {
    for (;;) {
        const auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return line;
        }
        char buf[65536];
        const ssize_t got = ::read(out_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(buf, static_cast<std::size_t>(got));
    }
}

ChildResult ChildProcess::finish(bool close_in) {
    if (close_in) close_input();
    ChildResult result;
    // Bytes that read_line fetched but did not return come before anything still in the pipe.
    result.out.swap(pending_);
    // Drain both pipes together so neither can fill up and block the child.
    while (out_ >= 0 || err_ >= 0) {
        pollfd fds[2];
        int count = 0;
        if (out_ >= 0) fds[count++] = pollfd{out_, POLLIN, 0};
        if (err_ >= 0) fds[count++] = pollfd{err_, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            std::string& sink = fds[i].fd == out_ ? result.out : result.err;
            if (got <= 0) {
                ::close(fds[i].fd);
                (fds[i].fd == out_ ? out_ : err_) = -1;
            } else {
                sink.append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit code and reports -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    ChildProcess child(program, args);
    // Written from another thread, so that a large input cannot deadlock against unread output.
    std::thread writer([&] {
        child.write_input(input);
        child.close_input();
    });
    // Passing false leaves in_ to the writer thread; closing it here could cut the input short.
    // The join must come before the return, as the thread refers to child and input.
    ChildResult result = child.finish(false);
    writer.join();
    return result;
}
