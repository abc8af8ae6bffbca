#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Two builds of the service with two workers each, paired on one machine: per-text latency at
# 16, 128 and 512 tokens, requests alternating A, B, B, A ... so that a drift of the machine's
# speed touches both alike; the fastest and the median request of each and the ratio B / A.
# Both services see eight CPUs (the shim), so each runs two compute threads.
#   --pin       the compute threads placed: the first on CPU 0, the second on CPU 1, in both
#               services (needs two CPUs or more);
#   --throttle  with --pin: the second compute thread of each service held to 80 % of its CPU
#               (a cgroup-v1 CPU quota of 1.0 ms per 1.25 ms; needs root): a slowed core, as a
#               neighbour on the host makes one;
#   --runs N    rounds (default 3); a same-binary pair moves by up to 5 % per round on a shared VM.
#   bench/run_two_workers.sh A_BINARY B_BINARY [build-dir] [--pin] [--throttle] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
a=$1
b=$2
shift 2
dir=build/release
pin=""
throttle=""
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --pin) pin=1 ;;
    --throttle) throttle=1 ;;
    --runs) runs=$2; shift ;;
    *) dir=$1 ;;
  esac
  shift
done
cmake --build "$dir" --target make_model eight_cpu_shim >/dev/null
model=$dir/bench-model
[ -f "$model/model.safetensors" ] || "$dir/tools/make_model" --out "$model" >/dev/null
groups=()
if [ -n "$throttle" ]; then
  [ -n "$pin" ] || { echo "--throttle needs --pin" >&2; exit 2; }
  for g in embed-bench-a embed-bench-b; do
    mkdir -p "/sys/fs/cgroup/cpu/$g"
    echo 1250 > "/sys/fs/cgroup/cpu/$g/cpu.cfs_period_us"
    echo 1000 > "/sys/fs/cgroup/cpu/$g/cpu.cfs_quota_us"
    groups+=("/sys/fs/cgroup/cpu/$g")
  done
fi
echo "== machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== A: $a   B: $b   ${pin:+pinned}${throttle:+, second thread throttled to 80 %}"
/usr/bin/python3 - "$a" "$b" "$model" "$dir/bench/libeight_cpu_shim.so" "$runs" "${pin:-0}" "${groups[@]}" <<'PY'
import os, statistics, subprocess, sys, time
a_bin, b_bin, model, shim, runs = sys.argv[1:6]
pin = sys.argv[6] == "1"
groups = sys.argv[7:]
COUNT = {16: 400, 128: 60, 512: 12}
WARM_UP = {16: 60, 128: 10, 512: 3}

def text(tokens):
    return " ".join(["the"] * (tokens - 2))

def start(binary):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    return subprocess.Popen([binary, "--model-dir", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

def ask(p, tokens):
    request = ('{"id":1,"op":"embed","texts":["%s"]}\n' % text(tokens)).encode()
    t0 = time.perf_counter()
    p.stdin.write(request)
    p.stdin.flush()
    line = p.stdout.readline()
    assert b'"vectors"' in line, line[:200]
    return time.perf_counter() - t0

def place(services):
    # The compute threads are the pool's two workers, created after the main thread.
    for k, p in enumerate(services):
        threads = sorted(int(t) for t in os.listdir("/proc/%d/task" % p.pid))
        for i, t in enumerate(threads):
            os.sched_setaffinity(t, {1 if i == 2 else 0})
            if i == 2 and groups:
                with open(os.path.join(groups[k], "tasks"), "w") as f:
                    f.write(str(t))

for run in range(int(runs)):
    services = [start(a_bin), start(b_bin)]
    for p in services:
        ask(p, 16)
    if pin:
        place(services)
    for tokens in (16, 128, 512):
        for _ in range(WARM_UP[tokens]):
            for p in services:
                ask(p, tokens)
        times = [[], []]
        for i in range(COUNT[tokens]):
            for k in ((0, 1) if i % 2 == 0 else (1, 0)):
                times[k].append(ask(services[k], tokens))
        ta, tb = times
        print("run %d %4d tokens: A fastest %.3f median %.3f ms | B fastest %.3f median %.3f ms | B/A %.3f / %.3f" % (
            run + 1, tokens, min(ta) * 1e3, statistics.median(ta) * 1e3, min(tb) * 1e3, statistics.median(tb) * 1e3,
            min(tb) / min(ta), statistics.median(tb) / statistics.median(ta)), flush=True)
    for p in services:
        p.stdin.close()
        p.wait()
PY
for g in "${groups[@]}"; do rmdir "$g" 2>/dev/null || true; done
