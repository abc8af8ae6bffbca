#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The products' self-tuning through the binary, in pairs on one machine:
#   1. per-text latency at 16, 128 and 512 tokens of two services side by side, A and B, each
#      with its own environment, both on one CPU (the driver on another), requests alternating
#      A, B, A, B ... so that a drift of the machine's speed touches both alike; the fastest and the median request of each and the
#      ratio B / A. By default A tunes itself from the default row alone (EMBED_GEMM_CONFIG=default,
#      as on a CPU the table does not know) and B runs this CPU's own row pinned
#      (EMBED_GEMM_TUNE=off);
#   2. the first request after the model is loaded against a tuned one of the same size, for
#      fresh services tuning (A's environment) and pinned (B's), several starts each: what
#      tuning costs the first request, beside what every first request costs anyway (fresh
#      working buffers).
#   bench/run_tuner.sh [build-dir] [--model DIR] [--a 'VAR=value ...'] [--b 'VAR=value ...'] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
model=""
env_a="EMBED_GEMM_CONFIG=default"
env_b="EMBED_GEMM_TUNE=off"
quick=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --model) model=$2; shift ;;
    --a) env_a=$2; shift ;;
    --b) env_b=$2; shift ;;
    *) dir=$1 ;;
  esac
  shift
done
cmake --build "$dir" --target embedding_service make_model >/dev/null
if [ -z "$model" ]; then
  model=$dir/bench-model
  [ -f "$model/model.safetensors" ] || "$dir/tools/make_model" --out "$model" >/dev/null
fi
echo "== machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== A: ${env_a:-(no change)}   B: ${env_b:-(no change)}   model: $model"
/usr/bin/python3 - "$dir/service/embedding_service" "$model" "$env_a" "$env_b" "$quick" <<'PY'
import os, subprocess, sys, time, statistics
service, model, env_a, env_b, quick = sys.argv[1:6]
TOKENS = [16, 128, 512]

def environment(settings):
    env = dict(os.environ)
    for item in settings.split():
        name, _, value = item.partition("=")
        env[name] = value
    return env

def text(tokens):
    return " ".join(["the"] * (tokens - 2))

# Both services on one CPU and this driver on the others: left to the scheduler, A and B may each
# settle on a CPU of their own, and on a shared host one CPU can run the same binary tens of per
# cent slower than the other for minutes at a time (a neighbour on its core), which no pairing
# of requests would undo.
cpus = sorted(os.sched_getaffinity(0))
service_cpu = cpus[-1]
if len(cpus) > 1:
    os.sched_setaffinity(0, set(cpus[:-1]))
print("== services on CPU %d, this driver on CPU %s" % (service_cpu, ",".join(map(str, cpus[:-1])) or "-"))

class Service:
    def __init__(self, settings):
        self.p = subprocess.Popen([service, "--model-dir", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=environment(settings), preexec_fn=lambda: os.sched_setaffinity(0, {service_cpu}))
        self.id = 0
    def ask(self, texts):
        self.id += 1
        body = ",".join('"%s"' % t for t in texts)
        t0 = time.perf_counter()
        self.p.stdin.write(b'{"id":%d,"op":"embed","texts":[%s]}\n' % (self.id, body.encode()))
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        elapsed = time.perf_counter() - t0
        assert b'"vectors"' in line, line[:200]
        return elapsed * 1000
    def close(self):
        self.p.stdin.close()
        self.p.wait()

def requests_for(tokens):
    n = {16: 200, 128: 40, 512: 10}[tokens]
    return max(4, n // 4) if quick else n

a, b = Service(env_a), Service(env_b)
for svc in (a, b):
    svc.ask(["warm up"])
    # Most of the tuning of every size happens here, before anything is timed: a product's
    # first round and final take it some 100-300 calls (thousands for the attention's, which a
    # request calls 144 times or more), a projection is called 12 times a request. The last
    # layer's one-row products, called once a request, settle later still, but run within
    # their budget meanwhile, and they are a few per cent of a request.
    for n in TOKENS:
        for _ in range({16: 40, 128: 10, 512: 3}[n]):
            svc.ask([text(n)])
print("== per-text latency, requests alternating A and B (one worker each)")
print("%7s %10s %10s %10s %10s %10s %10s" % ("tokens", "A min ms", "B min ms", "B/A min", "A median", "B median", "B/A med"))
for n in TOKENS:
    ta, tb = [], []
    for _ in range(requests_for(n)):
        ta.append(a.ask([text(n)]))
        tb.append(b.ask([text(n)]))
    ma, mb = statistics.median(ta), statistics.median(tb)
    print("%7d %10.2f %10.2f %9.3fx %10.2f %10.2f %9.3fx" % (n, min(ta), min(tb), min(tb) / min(ta), ma, mb, mb / ma))
a.close()
b.close()

starts = 2 if quick else 4
print("== the first request after loading against a tuned one of the same size (%d fresh starts each)" % starts)
print("%7s %8s %12s %12s %10s" % ("tokens", "side", "first ms", "tuned ms", "first/tuned"))
for n in TOKENS:
    for label, settings in (("A", env_a), ("B", env_b)):
        firsts, tuned = [], []
        for _ in range(starts):
            svc = Service(settings)
            svc.ask(["x"])  # the model is loaded once this answers (a one-token pass)
            firsts.append(svc.ask([text(n)]))
            for _ in range(6 if n == 512 else 12):
                tuned.append(svc.ask([text(n)]))
            svc.close()
        print("%7d %8s %12.2f %12.2f %9.2fx" % (n, label, statistics.median(firsts), statistics.median(tuned),
                                               statistics.median(firsts) / statistics.median(tuned)))
PY
