#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Start-up and the text path through the real binary, in one run:
#   - process start to the first vector (one "embed" of "hello world" sent at once), median of
#     fresh processes, full-size model (bge-small-en-v1.5 shape, its published tokenizer when the
#     shared fixtures are present), F32 and F16, warm page cache;
#   - peak resident memory over the process's life (after a second request of 16 texts of 16
#     tokens) against the F32 weight bytes, steady resident memory, and AnonHugePages;
#   - the tokenizer figures (bench_tokenizer);
#   - worst-case requests: 16 texts of 5 MiB of one kind each, time and memory, and the CPU time
#     each spends beyond the encoder work of the same texts cut to their tokens (a request of 16
#     texts of "a a a ..." with the same token count, paired with it in the same process; the
#     token count comes from tools/tokenize). The text path's target: at most 0.4 s beyond that
#     for every kind, and at most 0.4 s in all for the escaped whitespace.
#   bench/run_startup.sh [runs] [startup]   (with "startup": the first figures only)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
only=${2:-all}
dir=build/release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEMBED_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target embedding_service make_model tokenize bench_tokenizer >/dev/null
models=$dir/bench-startup-models
tokenizer=../shared/fixtures/tokenizers/bge-small-en/tokenizer.json
tokenizer_arg=()
[ -f "$tokenizer" ] && tokenizer_arg=(--tokenizer "$tokenizer")
for dtype in F32 F16; do
  [ -f "$models/$dtype/model.safetensors" ] ||
    "$dir/tools/make_model" --out "$models/$dtype" --dtype "$dtype" --vocab-size 30522 "${tokenizer_arg[@]}" >/dev/null
done
echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled)"
tokenizer_file=$models/F32/tokenizer.json
python3 - "$dir/service/embedding_service" "$models" "$runs" "$only" "$dir/tools/tokenize" "$tokenizer_file" <<'PY'
import os, statistics, subprocess, sys, time

service, models, runs, only = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
tokenize, tokenizer_file = sys.argv[5], sys.argv[6]
words = "the quick brown fox jumps over the lazy dog and then runs far away".split()
SIXTEEN_TOKENS = '{"id":2,"op":"embed","texts":[%s]}\n' % ",".join(
    '"%s"' % " ".join(words[i:] + words[:i]) for i in range(16))
FIRST = b'{"id":1,"op":"embed","texts":["hello world"]}\n'

def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0

def anon_huge(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1]) * 1024
    return 0

def cpu_seconds(pid):
    # Run time of every thread so far (nanoseconds in schedstat): what the process cost the
    # machine, which a shared machine's load does not inflate as it does the wall time.
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total / 1e9

def start(model):
    return subprocess.Popen([service, "--model-dir", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

def ask(p, line):
    p.stdin.write(line)
    p.stdin.flush()
    out = p.stdout.readline()
    assert out.startswith(b'{"id":') and b'"vectors"' in out, out[:200]

def stop(p):
    p.stdin.close()
    p.stdout.read()
    err = p.stderr.read()
    assert p.wait() == 0 and err == b"", err

def first_vector(model):
    t0 = time.perf_counter()
    p = start(model)
    ask(p, FIRST)
    elapsed = time.perf_counter() - t0
    cpu = cpu_seconds(p.pid)
    huge = anon_huge(p.pid)
    ask(p, SIXTEEN_TOKENS.encode())
    peak, steady = status(p.pid, "VmHWM"), status(p.pid, "VmRSS")
    stop(p)
    return elapsed, peak, steady, huge, cpu

MB = 1e6
f32_weights = os.path.getsize(os.path.join(models, "F32", "model.safetensors"))
print("== start to first vector (fresh process, warm page cache; %d runs each); load average %.1f"
      % (runs, os.getloadavg()[0]))
for dtype in ("F32", "F16"):
    model = os.path.join(models, dtype)
    first_vector(model)  # warms the page cache
    results = [first_vector(model) for _ in range(runs)]
    times = sorted(r[0] for r in results)
    peak = max(r[1] for r in results)
    steady = statistics.median(r[2] for r in results)
    huge = statistics.median(r[3] for r in results)
    cpu = sorted(r[4] for r in results)
    weights = os.path.getsize(os.path.join(model, "model.safetensors"))
    print("%s (%.1f MB file): wall median %.3f s (min %.3f, max %.3f), CPU of all threads median %.3f s (min %.3f)"
          "  peak RSS %.1f MB = %.3fx the F32 weights  steady RSS %.1f MB  AnonHugePages %.1f MB"
          % (dtype, weights / MB, statistics.median(times), times[0], times[-1], statistics.median(cpu), cpu[0],
             peak / MB, peak / f32_weights, steady / MB, huge / MB))

if only == "startup":
    sys.exit(0)
# Worst-case requests: one fresh process per kind, model loaded by a first small request.
LIMIT = 5 * 1024 * 1024
def fill(unit):
    return (unit * (LIMIT // len(unit.encode()) + 1)).encode()[:LIMIT].decode("utf-8", "ignore")
def unknown_words():
    w = ("qzxv" * 25) + " "
    return fill(w)
cjk = "".join(chr(0x4E00 + (i * 37) % 20000) for i in range(4096))
hangul = "".join(chr(0xAC00 + (i * 97) % 11172) for i in range(4096))
# (name, text, written with \u escapes for everything outside ASCII)
kinds = [
    ("100-character unknown words", unknown_words(), False),
    ("CJK only", fill(cjk), False),
    ("punctuation only", fill("!?.,;:'\"()[]{}-_/\\"), False),
    ("[SEP] repeated", fill("[SEP]"), False),
    ("[CLS] repeated", fill("[CLS]"), False),
    ("[SEP near misses", fill("[SEP [SE SEP] "), False),
    ("short words", fill("a of to in is it "), False),
    ("accented Latin", fill("caf\u00e9 na\u00efve r\u00e9sum\u00e9 "), False),
    ("whitespace", fill(" \t\n"), False),
    # Normalisation: one-to-many lowercase (U+0130 becomes i and U+0307), the same written as
    # escapes, decompositions, marks that are removed, marks that wait for canonical ordering,
    # and characters that cleaning removes or turns into spaces.
    ("U+0130", fill("\u0130"), False),
    ("U+0130 escaped", fill("\u0130"), True),
    ("Greek capitals with tonos", fill("\u0386\u0388\u0389\u038A\u038C\u038E\u038F"), False),
    ("Hangul syllables", fill(hangul), False),
    ("letter + combining acute", fill("a\u0301"), False),
    ("combining acute only", fill("\u0301"), False),
    ("class-226 spacing marks", fill("\U0001D16D"), False),
    ("zero-width space", fill("\u200b"), False),
    ("ideographic space", fill("\u3000"), False),
]
import json
def token_count(text):
    p = subprocess.run([tokenize, "--tokenizer", tokenizer_file], input=(json.dumps(text) + "\n").encode(),
                       stdout=subprocess.PIPE, check=True)
    return len(json.loads(p.stdout))
def request(texts, escaped):
    return (json.dumps({"id": 3, "op": "embed", "texts": texts}, ensure_ascii=escaped) + "\n").encode()
pairs = 3
print("== worst-case requests: 16 texts of 5 MiB each, F32 model; CPU seconds of all threads, median of %d"
      " pairs with a request of the same token count; load average %.1f" % (pairs, os.getloadavg()[0]))
model = os.path.join(models, "F32")
for name, text, escaped in kinds:
    n = token_count(text)
    reference = "a " * (n - 2)
    assert token_count(reference) == n, (name, n)
    line, reference_line = request([text] * 16, escaped), request([reference] * 16, False)
    p = start(model)
    ask(p, FIRST)
    before = status(p.pid, "VmRSS")
    kind_cpu, reference_cpu, wall = [], [], []
    for _ in range(pairs):
        c0 = cpu_seconds(p.pid)
        ask(p, reference_line)
        c1 = cpu_seconds(p.pid)
        t0 = time.perf_counter()
        ask(p, line)
        wall.append(time.perf_counter() - t0)
        kind_cpu.append(cpu_seconds(p.pid) - c1)
        reference_cpu.append(c1 - c0)
    peak, after = status(p.pid, "VmHWM"), status(p.pid, "VmRSS")
    stop(p)
    beyond = statistics.median(k - r for k, r in zip(kind_cpu, reference_cpu))
    print("%-28s %3d ids  CPU %5.2f s, beyond the encoder %5.2f s  wall %5.2f s  line %5.1f MB  peak RSS %6.1f MB"
          " (weights + %.2fx the line)  RSS before %6.1f MB, after %6.1f MB"
          % (name, n, statistics.median(kind_cpu), beyond, statistics.median(wall), len(line) / MB, peak / MB,
             (peak - f32_weights) / len(line), before / MB, after / MB))
PY
[ "$only" = startup ] && exit 0
echo "== tokenizer (bench_tokenizer)"
"$dir/bench/bench_tokenizer" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^---/,$p'
