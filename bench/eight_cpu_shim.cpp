// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Preloaded into the service by bench/run_engine.sh only: sched_getaffinity reports CPUs 0 .. 7,
// so that on a smaller machine the service sizes its worker pool as it would on eight CPUs.
// Nothing else changes; the threads still run on the CPUs the machine has.

#include <dlfcn.h>
#include <sched.h>

#include <cstddef>

extern "C" int sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t* mask) {
    using Real = int (*)(pid_t, std::size_t, cpu_set_t*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sched_getaffinity"));
    const int result = real != nullptr ? real(pid, size, mask) : -1;
    if (result != 0 || mask == nullptr || size < sizeof(cpu_set_t)) return result;
    CPU_ZERO_S(size, mask);
    for (int cpu = 0; cpu < 8; ++cpu) CPU_SET_S(static_cast<std::size_t>(cpu), size, mask);
    return 0;
}
