#pragma once
// Runs the service executable as a host would: a child process with pipes on its standard
// input, output and error.

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // -1 when the child did not exit normally
};

class ChildProcess {
public:
    // Starts `program` with `args` (after the program name). With close_stdin, the child starts
    // with descriptor 0 closed instead of a pipe.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, bool close_stdin = false);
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

// Path of the built service executable.
std::string service_path();
