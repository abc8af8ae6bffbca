#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The embedding engine's speed against the machine's own limits, in one run:
#   1. the core's FMA peak (512-bit and 256-bit) and read bandwidth, and every projection and
#      attention product shape in GFLOP/s and percent of peak, one and two workers (bench_engine);
#   2. per-text latency through the binary at 8, 16, 32, 128 and 512 tokens (the full-size
#      12-layer model of tools/make_model), next to the floor: the larger of the FLOPs at the
#      measured peak and the 85 MB of layer weights at the measured bandwidth; then the same, one
#      worker, for a model of the same shape whose weights spread like a trained one's (standard
#      deviation 0.075 rather than 0.02: wider activations send more of GELU's erf lanes into its
#      exponential, so the element-wise kernels cost what they do on a real model);
#   3. texts per second for 16-token texts, one per request and sixteen per request;
#   4. the same through the binary with two workers: a preloaded shim makes the service see eight
#      CPUs; context switches per second while embedding, from the kernel's per-thread counts;
#   5. a plot of latency against tokens with the floor line (gnuplot), path printed at the end.
# Latencies are the fastest and the median of many requests, with the service's CPU time per text
# beside them; the machine may be shared (then the CPU time is the steadier figure), so the load
# average is printed too.
#   bench/run_engine.sh [build-dir] [--quick]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
quick=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=--quick ;;
    *) dir=$arg ;;
  esac
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target bench_engine embedding_service make_model eight_cpu_shim >/dev/null
model=$dir/bench-model
[ -f "$model/model.safetensors" ] || "$dir/tools/make_model" --out "$model" >/dev/null
wide_model=$dir/bench-model-wide
[ -f "$wide_model/model.safetensors" ] || "$dir/tools/make_model" --out "$wide_model" --weight-std 0.075 >/dev/null
out=$dir/bench-engine
mkdir -p "$out"

echo "== machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$dir/bench/bench_engine" $quick | tee "$out/limits.txt"
peak=$(awk '$1 == "peak_gflops_512" {print $2}' "$out/limits.txt")
[ "$peak" = "0.0" ] && peak=$(awk '$1 == "peak_gflops_256" {print $2}' "$out/limits.txt")
bandwidth=$(awk '$1 == "read_gb_s" {print $2}' "$out/limits.txt")

python3 - "$dir/service/embedding_service" "$model" "$dir/bench/libeight_cpu_shim.so" "$peak" "$bandwidth" "$out" "$quick" "$wide_model" <<'PY'
import os, subprocess, sys, time, statistics
service, model, shim, peak, bandwidth, out, quick, wide_model = sys.argv[1:9]
peak, bandwidth = float(peak), float(bandwidth)
H, I, L = 384, 1536, 12
WEIGHT_BYTES = L * (4 * H * H + 2 * H * I) * 4
TOKENS = [8, 16, 32, 128, 512]

def floor_ms(n):
    flops = L * (2 * n * H * (4 * H + 2 * I) + 4 * n * n * H)
    return 1000 * max(flops / (peak * 1e9), WEIGHT_BYTES / (bandwidth * 1e9))

def text(tokens):
    # [CLS] and [SEP] plus one token per word.
    return " ".join(["the"] * (tokens - 2))

class Service:
    def __init__(self, preload=None, model_dir=model):
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        self.p = subprocess.Popen([service, "--model-dir", model_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env)
        self.id = 0
    def ask(self, texts):
        self.id += 1
        body = ",".join('"%s"' % t for t in texts)
        self.p.stdin.write(b'{"id":%d,"op":"embed","texts":[%s]}\n' % (self.id, body.encode()))
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        assert b'"vectors"' in line, line[:200]
    def tasks(self):
        return os.listdir("/proc/%d/task" % self.p.pid)
    def counters(self):
        # CPU nanoseconds and context switches summed over the service's threads.
        cpu = switches = 0
        for t in self.tasks():
            base = "/proc/%d/task/%s/" % (self.p.pid, t)
            try:
                cpu += int(open(base + "schedstat").read().split()[0])
                for line in open(base + "status"):
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            except OSError:
                pass
        return cpu, switches
    def close(self):
        self.p.stdin.close()
        self.p.wait()

def requests_for(tokens):
    n = {8: 300, 16: 300, 32: 150, 128: 40, 512: 10}[tokens]
    return max(3, n // 5) if quick else n

# Untimed requests before each size's timed ones: the products tune themselves over their first
# 100-300 calls (thousands for the attention's, called 144 times or more a request), 12 calls a
# request for a projection, so that the figures are the tuned service's rather than its tuning.
WARM_UP = {8: 40, 16: 40, 32: 20, 128: 10, 512: 3}

def latency(svc, tokens):
    t = text(tokens)
    for _ in range(WARM_UP[tokens]):
        svc.ask([t])
    times = []
    cpu0, sw0 = svc.counters()
    start = time.perf_counter()
    for _ in range(requests_for(tokens)):
        t0 = time.perf_counter()
        svc.ask([t])
        times.append(time.perf_counter() - t0)
    wall = time.perf_counter() - start
    cpu1, sw1 = svc.counters()
    return min(times) * 1000, statistics.median(times) * 1000, (cpu1 - cpu0) / 1e6 / len(times), (sw1 - sw0) / wall

def throughput(svc, per_request):
    t = text(16)
    requests = (200 if per_request == 1 else 15) // (5 if quick else 1)
    svc.ask([t] * per_request)
    start = time.perf_counter()
    for _ in range(requests):
        svc.ask([t] * per_request)
    return requests * per_request / (time.perf_counter() - start)

results = {}
for label, preload in (("1 worker", None), ("2 workers (8-CPU shim)", shim)):
    svc = Service(preload)
    svc.ask(["warm up"])
    threads = len(svc.tasks())
    print("== per-text latency through the binary, %s (%d threads in the process), one text per request" % (label, threads))
    print("%7s %10s %10s %12s %10s %12s %10s" % ("tokens", "min ms", "median ms", "cpu ms/text", "floor ms", "min/floor", "switch/s"))
    rows = []
    for n in TOKENS:
        lo, med, cpu, sw = latency(svc, n)
        rows.append((n, lo, med, cpu, floor_ms(n), sw))
        print("%7d %10.2f %10.2f %12.2f %10.2f %11.2fx %10.0f" % (n, lo, med, cpu, floor_ms(n), lo / floor_ms(n), sw))
    results[label] = rows
    for per in (1, 16):
        print("16-token texts, %2d per request: %.0f texts/s" % (per, throughput(svc, per)))
    svc.close()

svc = Service(model_dir=wide_model)
svc.ask(["warm up"])
print("== per-text latency through the binary, 1 worker, weights of standard deviation 0.075 (trained-like)")
print("%7s %10s %10s %12s %10s %12s" % ("tokens", "min ms", "median ms", "cpu ms/text", "floor ms", "min/floor"))
for n in TOKENS:
    lo, med, cpu, sw = latency(svc, n)
    print("%7d %10.2f %10.2f %12.2f %10.2f %11.2fx" % (n, lo, med, cpu, floor_ms(n), lo / floor_ms(n)))
svc.close()

one, two = results["1 worker"], results["2 workers (8-CPU shim)"]
print("== two workers against one (fastest request)")
for a, b in zip(one, two):
    print("%7d tokens: %.2fx" % (a[0], a[1] / b[1]))

with open(os.path.join(out, "latency.dat"), "w") as f:
    f.write("# tokens one_worker_min_ms two_workers_min_ms floor_ms one_worker_cpu_ms\n")
    for a, b in zip(one, two):
        f.write("%d %.3f %.3f %.3f %.3f\n" % (a[0], a[1], b[1], a[4], a[3]))
PY

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 900,600 noenhanced
set output "$out/latency.png"
set title "Per-text latency through the binary (peak $peak GFLOP/s, read $bandwidth GB/s)"
set xlabel "tokens per text"
set ylabel "ms per text"
set logscale xy
set xtics (8, 16, 32, 128, 512)
set key top left
set grid
plot "$out/latency.dat" using 1:2 with linespoints title "one worker", \
     "$out/latency.dat" using 1:3 with linespoints title "two workers", \
     "$out/latency.dat" using 1:5 with linespoints title "one worker, CPU time per text", \
     "$out/latency.dat" using 1:4 with lines dashtype 2 linewidth 2 title "floor: FLOPs at peak, weights at bandwidth"
EOF
  echo "plot: $out/latency.png"
else
  echo "plot skipped: gnuplot is not installed (scripts/install-deps.sh installs it)"
fi
