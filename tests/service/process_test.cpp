// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The service executable driven as a host drives it: a child process with pipes.

#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/child_process.h"

namespace {

// Checks the service's exit status, standard output and standard error for given arguments and
// input lines. Cases whose input is known in full hand it to run_child and compare the exact bytes
// that come back. Those that need a pipe closed, left unread or non-blocking, or a look at the
// live process, hold a ChildProcess and end with finish, which yields the same three results. None
// needs a model that loads: info is answered without one, and a well-formed embed is expected to
// be refused.
const std::vector<std::string> NO_MODEL = {"--model-dir", "/nonexistent/model/dir"};
// The whole of standard error whenever status 1 is expected; it is compared exactly, so one extra
// diagnostic fails the test.
const char FAILURE_LINE[] = "AI helper failed\n";

TEST(Process, ArgumentFaults) {
    // Exactly two arguments, the flag and then the directory, are accepted. The flag is matched
    // whole, so another case, a trailing space or a value joined with '=' is refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--model-dir"},
        {"--model-dir", "dir", "extra"},
        {"--model-dir=dir"},
        {"dir", "--model-dir"},
        {"--MODEL-DIR", "dir"},
        {"--model-dir ", "dir"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The request is valid, so empty output shows that the arguments are refused before any
        // line is answered.
        const auto r = run_child(service_path(), args, "{\"id\":7,\"op\":\"info\"}\n");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, FAILURE_LINE);
    }
}

TEST(Process, InfoAnswersInBothFormsWithoutTouchingTheModel) {
    // A directory that begins with a dash is still taken as the flag's value, not as another
    // option.
    for (const std::string dir : {"/nonexistent/model/dir", "", "-starts-with-dash"}) {
        // Object and array forms are sent with the lowest and the highest 64-bit id.
        // 18446744073709551615 has to come back digit for digit; passing it through a double would
        // round it to 18446744073709551616. Member order does not matter, and the array may carry
        // a third, empty element.
        const auto r = run_child(service_path(), {"--model-dir", dir},
                                 "{\"id\":0,\"op\":\"info\"}\n[18446744073709551615,\"info\"]\n"
                                 "{\"op\":\"info\",\"id\":18446744073709551615}\n[0,\"info\",[]]\n");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out,
                  "{\"dim\":384,\"id\":0,\"model\":\"bge-small-en-v1.5\"}\n"
                  "{\"dim\":384,\"id\":18446744073709551615,\"model\":\"bge-small-en-v1.5\"}\n"
                  "{\"dim\":384,\"id\":18446744073709551615,\"model\":\"bge-small-en-v1.5\"}\n"
                  "{\"dim\":384,\"id\":0,\"model\":\"bge-small-en-v1.5\"}\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Process, MalformedLinesAndOtherAnswers) {
    // An id is echoed only if the whole request is well formed: with "texts":null the answer has a
    // null id although 7 was readable. 18446744073709551616 is one past the 64-bit range. A raw
    // tab inside a string is invalid JSON, while the escape \t parses, and that embed then fails
    // only for want of a model.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"   ", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":7,\"op\":\"info\"} x", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":\"7\",\"op\":\"info\"}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":7.0,\"op\":\"info\"}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":-1,\"op\":\"info\"}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":18446744073709551616,\"op\":\"info\"}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":7,\"op\":\"embed\",\"texts\":null}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":7,\"op\":\"embed\",\"texts\":[\"a\tb\"]}", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"[7]", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"[7,\"info\",[],1]", "{\"error\":\"Invalid request\",\"id\":null}"},
        {"{\"id\":7,\"op\":\"Info\"}", "{\"error\":\"Unknown operation\",\"id\":7}"},
        {"{\"id\":7,\"op\":\"INFO\"}", "{\"error\":\"Unknown operation\",\"id\":7}"},
        {"{\"id\":7,\"op\":\"embed\",\"texts\":[\"a\\tb\"]}", "{\"error\":\"Could not embed texts\",\"id\":7}"},
        {"{\"id\":7,\"op\":\"info\",\"model\":\"other\"}", "{\"dim\":384,\"id\":7,\"model\":\"bge-small-en-v1.5\"}"},
    };
    std::string input;
    std::string want;
    // One process gets all the lines, so a malformed one must neither stop the service nor shift
    // the answers behind it.
    for (const auto& [line, answer] : cases) {
        input += line + "\n";
        want += answer + "\n";
    }
    const auto r = run_child(service_path(), NO_MODEL, input);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

TEST(Process, LineEndings) {
    // The carriage return before the line feed is tolerated, and a last line without a line feed
    // is still answered.
    const auto r = run_child(service_path(), NO_MODEL, "{\"id\":1,\"op\":\"info\"}\r\n{\"id\":2,\"op\":\"info\"}");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "{\"dim\":384,\"id\":1,\"model\":\"bge-small-en-v1.5\"}\n"
              "{\"dim\":384,\"id\":2,\"model\":\"bge-small-en-v1.5\"}\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, ManyLinesWrittenAtOnceAreAnsweredInOrder) {
    std::string input;
    std::string want;
    for (int i = 0; i < 5000; ++i) {
        if (i % 7 == 3) {
            input += "nonsense\n";
            want += "{\"error\":\"Invalid request\",\"id\":null}\n";
        } else {
            input += "{\"id\":" + std::to_string(i) + ",\"op\":\"info\"}\n";
            want += "{\"dim\":384,\"id\":" + std::to_string(i) + ",\"model\":\"bge-small-en-v1.5\"}\n";
        }
    }
    const auto r = run_child(service_path(), NO_MODEL, input);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, want);
}

TEST(Process, EmptyInput) {
    // No input at all gets no answer, unlike an empty line, which is answered "Invalid request".
    const auto r = run_child(service_path(), NO_MODEL, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Process, ClosedStdinReadsAsEmpty) {
    ChildProcess child(service_path(), NO_MODEL, /*close_stdin=*/true);
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Process, InvalidUtf8EndsWithStatus1AfterEarlierResponses) {
    // 0xC3 opens a two-byte UTF-8 sequence that '(' cannot continue. Malformed JSON is answered
    // and passed over, but this ends the process: ids 1 and 2 are answered, 3 is not.
    const auto r = run_child(service_path(), NO_MODEL,
                             "{\"id\":1,\"op\":\"info\"}\n{\"id\":2,\"op\":\"info\"}\n\xC3(\n{\"id\":3,\"op\":\"info\"}\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "{\"dim\":384,\"id\":1,\"model\":\"bge-small-en-v1.5\"}\n"
              "{\"dim\":384,\"id\":2,\"model\":\"bge-small-en-v1.5\"}\n");
    EXPECT_EQ(r.err, FAILURE_LINE);
}

TEST(Process, HostClosingItsReadEndEndsWithStatus1) {
    ChildProcess child(service_path(), NO_MODEL);
    // Closed before the request is sent, so that the answer cannot slip into the pipe's buffer and
    // count as written.
    child.close_output();
    child.write_input("{\"id\":1,\"op\":\"info\"}\n");
    const auto r = child.finish();
    // Writing to a pipe without a reader raises SIGPIPE, whose default action kills silently;
    // status 1 with the failure line shows the service handling the failed write itself.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, FAILURE_LINE);
}

// Some hosts hand over their pipe ends in non-blocking mode: reads and writes then fail with
// EAGAIN whenever the pipe is empty or full, and the service waits instead of giving up.
TEST(Process, NonBlockingStdinAndStdoutAreWaitedFor) {
    ChildProcess child(service_path(), NO_MODEL, ChildOptions{.nonblocking_stdio = true});
    // Sleeping means waiting for its input or output; a service that gave up has exited.
    const auto wait_until_asleep_or_gone = [&] {
        // 'Z' is a child that has exited but is not yet reaped. Without it and 0 as end
        // conditions, a service that gave up would keep the test spinning here instead of failing
        // the checks below.
        for (char state = process_state(child.pid()); state != 'S' && state != 'Z' && state != 0;
             state = process_state(child.pid())) {
            std::this_thread::yield();
        }
    };
    child.write_input("{\"id\":0,\"op\":\"info\"}\n");
    // Once this answer is in, start-up is over, so the sleep awaited next is not one from
    // start-up.
    ASSERT_EQ(child.read_line(), "{\"dim\":384,\"id\":0,\"model\":\"bge-small-en-v1.5\"}\n");
    wait_until_asleep_or_gone();  // the input was found empty
    // 40 KB of requests fit into the input pipe at once; their 100 KB of answers overfill the
    // output pipe (64 KiB), which is left unread until the service waits for it.
    std::string input;
    std::string want;
    for (int i = 1; i <= 2000; ++i) {
        input += "{\"id\":" + std::to_string(i) + ",\"op\":\"info\"}\n";
        want += "{\"dim\":384,\"id\":" + std::to_string(i) + ",\"model\":\"bge-small-en-v1.5\"}\n";
    }
    child.write_input(input);
    child.close_input();
    wait_until_asleep_or_gone();  // the output was found full
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), want.size());
    // Compared as a bool, so that a mismatch does not print both 100 KB strings.
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.err, "");
}

// Field 19 of /proc/<pid>/task/<tid>/stat; the command name (field 2) may hold spaces, so
// fields are counted after its closing parenthesis.
int thread_nice(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is the one that counts, since the name may hold parentheses too. Skipping it
    // and the space starts the stream at field 3. The thread must still exist: on an empty stat,
    // substr throws.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Seventeen reads, fields 3 to 19, each overwriting the one before, leave the nice value in
    // field.
    for (int i = 3; i <= 19; ++i) rest >> field;
    return std::stoi(field);
}

TEST(Process, MainThreadRunsAtNiceness10AndWorkersKeepTheirs) {
    ChildProcess child(service_path(), NO_MODEL);
    child.write_input("{\"id\":1,\"op\":\"info\"}\n");
    ASSERT_EQ(child.read_line(), "{\"dim\":384,\"id\":1,\"model\":\"bge-small-en-v1.5\"}\n");
    // The child inherits the test's own niceness, so this is where its threads start from.
    const int start_nice = ::getpriority(PRIO_PROCESS, 0);
    // The main thread's id equals the process id. Niceness is only ever raised: from 0 it becomes
    // 10, from 15 it stays 15.
    EXPECT_EQ(thread_nice(child.pid(), std::to_string(child.pid())), start_nice > 10 ? start_nice : 10);
    // The worker pool's threads were started before the priority drop.
    std::vector<std::string> others;
    DIR* dir = ::opendir(("/proc/" + std::to_string(child.pid()) + "/task").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != std::to_string(child.pid())) others.push_back(name);
    }
    ::closedir(dir);
    // Without at least one worker the loop below would pass without checking anything.
    ASSERT_GE(others.size(), 1u);
    ASSERT_LE(others.size(), 2u);
    // Linux keeps niceness per thread, so the drop leaves running threads alone; one started after
    // it would inherit the main thread's value and fail here.
    for (const auto& tid : others) EXPECT_EQ(thread_nice(child.pid(), tid), start_nice);
    const auto r = child.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
