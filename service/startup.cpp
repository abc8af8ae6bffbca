// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "common/file_io.h"
#include "common/page_memory.h"
#include "common/worker_pool.h"
#include "service/line_io.h"
#include "service/request_loop.h"

namespace {

constexpr char FAILURE_LINE[] = "AI helper failed\n";

bool read_small_file(const std::string& path, std::string& out) {
    auto bytes = read_whole_file(path, FileExtent::TO_END);
    if (!bytes.ok()) return false;
    out = std::move(bytes).value();
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <typename Int>
bool parse_int(std::string_view s, Int& out) {
    s = trim(s);
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

struct CgroupMount {
    std::string root;         // path inside the hierarchy that is mounted
    std::string mount_point;  // where it is mounted
};

// Finds the mount of a cgroup hierarchy in /proc/self/mountinfo: cgroup2 when v1_controller is
// empty, else the cgroup v1 hierarchy whose super options name that controller.
std::optional<CgroupMount> find_cgroup_mount(const std::string& mountinfo, std::string_view v1_controller) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // "<id> <parent> <maj:min> <root> <mount point> <options> [optional...] - <fstype> <source> <super options>"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto fields = split(std::string_view(line).substr(0, dash), ' ');
        const auto tail = split(std::string_view(line).substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        if (v1_controller.empty()) {
            if (tail[0] != "cgroup2") continue;
        } else {
            if (tail[0] != "cgroup") continue;
            bool has = false;
            for (auto opt : split(tail[2], ',')) has = has || opt == v1_controller;
            if (!has) continue;
        }
        return CgroupMount{std::string(fields[3]), std::string(fields[4])};
    }
    return std::nullopt;
}

// The process's cgroup path for a hierarchy: "0::<path>" for v2, or the line whose controller
// list names v1_controller.
std::optional<std::string> own_cgroup_path(const std::string& cgroup_file, std::string_view v1_controller) {
    std::istringstream lines(cgroup_file);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (v1_controller.empty()) {
            if (line.compare(0, first, "0") == 0 && controllers.empty()) return path;
        } else {
            for (auto c : split(controllers, ',')) {
                if (c == v1_controller) return path;
            }
        }
    }
    return std::nullopt;
}

// Directories from the process's own cgroup up to the mount point: a limit anywhere on the way
// applies.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount, const std::string& path) {
    std::string rel = path;
    if (mount.root != "/" && rel.compare(0, mount.root.size(), mount.root) == 0) rel = rel.substr(mount.root.size());
    std::vector<std::string> dirs;
    for (;;) {
        dirs.push_back(mount.mount_point + rel);
        if (rel.empty() || rel == "/") break;
        const auto slash = rel.rfind('/');
        rel = slash == std::string::npos || slash == 0 ? std::string() : rel.substr(0, slash);
    }
    return dirs;
}

std::optional<std::size_t> cgroup_cpu_limit() {
    std::string mountinfo;
    std::string cgroup_file;
    if (!read_small_file("/proc/self/mountinfo", mountinfo) || !read_small_file("/proc/self/cgroup", cgroup_file)) {
        return std::nullopt;
    }
    std::optional<std::size_t> limit;
    auto lower = [&](std::optional<std::size_t> l) {
        if (l && (!limit || *l < *limit)) limit = l;
    };
    if (auto mount = find_cgroup_mount(mountinfo, "")) {
        if (auto path = own_cgroup_path(cgroup_file, "")) {
            for (const auto& dir : cgroup_dirs(*mount, *path)) {
                std::string cpu_max;
                if (read_small_file(dir + "/cpu.max", cpu_max)) lower(cgroup_v2_cpu_limit(cpu_max));
            }
        }
    }
    if (auto mount = find_cgroup_mount(mountinfo, "cpu")) {
        if (auto path = own_cgroup_path(cgroup_file, "cpu")) {
            for (const auto& dir : cgroup_dirs(*mount, *path)) {
                std::string quota;
                std::string period;
                if (read_small_file(dir + "/cpu.cfs_quota_us", quota) &&
                    read_small_file(dir + "/cpu.cfs_period_us", period)) {
                    lower(cgroup_v1_cpu_limit(quota, period));
                }
            }
        }
    }
    return limit;
}

void set_variable(const char* name, const char* value) {
    if (::setenv(name, value, 1) != 0) {
        std::fprintf(stderr, "failed to set environment variable %s=%s\n", name, value);
        std::abort();
    }
}

void write_failure_line() {
    std::size_t left = sizeof FAILURE_LINE - 1;
    const char* p = FAILURE_LINE;
    while (left > 0) {
        const ssize_t put = ::write(2, p, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += put;
        left -= static_cast<std::size_t>(put);
    }
}

// Requests come in every size, from a word to 16 texts of 5 MiB. Left to itself the C library
// raises its mapping threshold to the largest block freed so far (up to 32 MiB) and then serves
// blocks of that size from its heap, which it gives back only from the top: after one large
// text, a small block left above a freed large one keeps megabytes resident for good, and how
// much depends on the mix of requests. Fixed thresholds keep resident memory a function of what
// is live: blocks of page_memory::OWN_MAPPING_BYTES and more (long texts and lines, as the
// tokenizer's working buffers and the tensors) are mappings of their own, returned when freed,
// and the heap keeps at most 1 MiB of free space at its top, so a steady stream of short
// requests neither returns nor refaults pages.
void fix_allocator_thresholds() {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(page_memory::OWN_MAPPING_BYTES));
    (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one, since lower ones are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();
        if (opened != fd) {
            if (::dup2(opened, fd) < 0) std::abort();
            ::close(opened);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    fix_allocator_thresholds();
}

std::size_t worker_threads_for(std::size_t cpus) {
    const std::size_t n = cpus / 4;
    return n < 1 ? 1 : (n > 2 ? 2 : n);
}

std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
    const auto parts = split(trim(cpu_max), ' ');
    if (parts.empty() || parts[0] == "max") return std::nullopt;
    std::uint64_t quota = 0;
    std::uint64_t period = 100000;
    if (!parse_int(parts[0], quota)) return std::nullopt;
    if (parts.size() >= 2 && !parse_int(parts[1], period)) return std::nullopt;
    if (period == 0) return std::nullopt;
    const std::uint64_t cpus = quota / period;
    return static_cast<std::size_t>(cpus < 1 ? 1 : cpus);
}

std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us) {
    std::int64_t quota = 0;
    std::int64_t period = 0;
    if (!parse_int(quota_us, quota) || !parse_int(period_us, period)) return std::nullopt;
    if (quota <= 0 || period <= 0) return std::nullopt;
    const std::int64_t cpus = quota / period;
    return static_cast<std::size_t>(cpus < 1 ? 1 : cpus);
}

std::size_t usable_cpus() {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) cpus = static_cast<std::size_t>(online);
    }
    if (cpus == 0) return 1;
    if (auto limit = cgroup_cpu_limit(); limit && *limit < cpus) cpus = *limit;
    return cpus;
}

void apply_startup_settings() {
    const std::size_t n = worker_threads_for(usable_cpus());
    const char* digit = n == 2 ? "2" : "1";
    // Our worker pool and tokenizer read no environment variable of their own; the caps below are
    // for the vector and OpenMP runtimes of any library that may be loaded into the process.
    set_variable("VECLIB_MAXIMUM_THREADS", digit);
    set_variable("OMP_NUM_THREADS", digit);
    // The workers start before the priority drop, so they keep the niceness the process started
    // with; the main thread (and threads it creates later) run at niceness 10.
    (void)WorkerPool::install_global(n);
    (void)::setpriority(PRIO_PROCESS, 0, 10);
}

Result<std::string, ServiceError> check_command_line(int argc, const char* const* argv) {
    if (argc < 2 || std::strcmp(argv[1], "--model-dir") != 0) return fail(ServiceError::fixed("Expected --model-dir"));
    if (argc < 3) return fail(ServiceError::fixed("Missing model directory"));
    if (argc > 3) return fail(ServiceError::fixed("Unexpected argument"));
    return std::string(argv[2]);
}

int run_service(int argc, const char* const* argv) {
    prepare_process();
    apply_startup_settings();
    auto directory = check_command_line(argc, argv);
    if (!directory) {
        write_failure_line();
        std::_Exit(1);
    }
    FdSource in_source(0);
    FdSink out_sink(1);
    LineReader input(in_source);
    BufferedWriter output(out_sink);
    // The loop answers every allocation failure it meets; only the error values of its own end
    // (a read or write failure) could still need memory, and then the process fails as it would.
    bool ended_well = false;
    try {
        ended_well = run_request_loop(input, output, *directory, WorkerPool::global()).ok();
    } catch (const std::bad_alloc&) {
    }
    if (!ended_well) {
        write_failure_line();
        std::_Exit(1);
    }
    return 0;
}
