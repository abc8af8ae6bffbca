// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Process entry: preparation, start-up settings, the command line, and the exit status.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/service_error.h"

// Opens /dev/null on whichever of descriptors 0-2 is closed (aborting if it cannot) and sets
// SIGPIPE to ignored, so a closed pipe shows up as a write error.
void prepare_process();

// Worker threads for p usable CPUs: p / 4, at least 1, at most 2. The service is a guest of its
// host: one worker per four CPUs leaves the rest to the host and to other services beside this
// one. It stops at two because short texts do not split well: two workers reach 1.9x one at 512
// tokens but only 1.3x at 16, where each product is a few panels and every extra member adds
// barriers for less work each; a host with more CPUs gains more from a second process.
std::size_t worker_threads_for(std::size_t cpus);

// CPU limit of a cgroup v2 "cpu.max" file ("max 100000" or "<quota> <period>"), rounded down
// and at least 1; nullopt when there is no limit or the text is malformed.
std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit).
std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us);

// CPUs this process may run on: the affinity mask (online CPUs when it cannot be read), lowered
// to the control-group quota; 1 when nothing can be determined.
std::size_t usable_cpus();

// Sets the thread caps in the environment, builds the process-wide WorkerPool and lowers the
// scheduling priority to niceness 10, in that order. Never fails visibly; a failing setenv is
// fatal (a diagnostic naming the variable, then abort).
void apply_startup_settings();

// Checks the arguments after the program name: exactly "--model-dir" and the directory.
// Returns the directory (raw bytes) or the fault "Expected --model-dir", "Missing model
// directory" or "Unexpected argument".
[[nodiscard]] Result<std::string, ServiceError> check_command_line(int argc, const char* const* argv);

// The whole process: returns the exit status (0 when input ended, 1 after writing
// "AI helper failed" to standard error).
int run_service(int argc, const char* const* argv);
