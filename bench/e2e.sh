#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Texts per second through the real binary: the full bge-small-en-v1.5 shape (generated
# weights), 16-token texts (14 words plus [CLS] and [SEP]), 16 texts per request. The load is
# timed separately and taken out of the figure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --build "$build" --target embedding_service make_model >/dev/null
model=$build/bench-model
[ -f "$model/model.safetensors" ] || "$build/tools/make_model" --out "$model" >/dev/null
python3 - "$build/service/embedding_service" "$model" <<'PY'
import subprocess, sys, time
service, model = sys.argv[1], sys.argv[2]
words = "the quick brown fox jumps over the lazy dog and then runs far away".split()
assert len(words) == 14
def request(i):
    texts = ",".join('"%s"' % " ".join(words[(i + j) % 14:] + words[:(i + j) % 14]) for j in range(16))
    return '{"id":%d,"op":"embed","texts":[%s]}\n' % (i, texts)
def run(n):
    data = "".join(request(i) for i in range(n)).encode()
    start = time.perf_counter()
    out = subprocess.run([service, "--model-dir", model], input=data, capture_output=True, check=True).stdout
    elapsed = time.perf_counter() - start
    assert out.count(b"\n") == n and b"error" not in out, out[:200]
    return elapsed
load = min(run(1) for _ in range(3))
requests = 20
total = run(requests + 1)
texts = requests * 16
print("first request (load + 16 texts): %.3f s" % load)
print("16-token texts: %.1f texts/s (%.2f ms per text), %d texts" % (texts / (total - load), 1000 * (total - load) / texts, texts))
PY
