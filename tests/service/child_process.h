// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Runs the service executable as a host would: a child process with pipes on its standard
// input, output and error.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ChildResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 when the child did not exit normally
};

struct ChildOptions {
    bool close_stdin = false;          // descriptor 0 closed instead of a pipe
    bool nonblocking_stdio = false;    // the child's ends of its stdin and stdout pipes are O_NONBLOCK
};

class ChildProcess {
public:
    // Starts `program` with `args` (after the program name). With close_stdin, the child starts
    // with descriptor 0 closed instead of a pipe.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, bool close_stdin = false);
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes bytes to the child's standard input.
    void write_input(const std::string& bytes);
    void close_input();
    // Reads one line (up to and including the line feed) from the child's standard output.
    std::string read_line();
    void close_output();
    // Closes stdin (unless close_in is false), reads both outputs to their end and waits for
    // the exit.
    ChildResult finish(bool close_in = true);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
};

// Writes `input` and closes stdin, then collects everything.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& input);

// A size field of /proc/<pid>/status in KiB ("VmRSS", "VmSize", "VmHWM"); 0 when unreadable.
std::uint64_t status_kib(pid_t pid, const std::string& field);
inline std::uint64_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
// Limits a running process's address space (the soft RLIMIT_AS, as `prlimit --pid P --as=BYTES:`
// does); RLIM_INFINITY lifts the limit again.
bool limit_address_space(pid_t pid, std::uint64_t bytes);
// Scheduler state of a process's main thread (field 3 of /proc/<pid>/stat: 'R', 'S', 'Z', ...);
// 0 when unreadable.
char process_state(pid_t pid);
// Number of open descriptors of a running process (entries of /proc/<pid>/fd).
std::size_t open_descriptors(pid_t pid);

// Path of the built service executable.
std::string service_path();
