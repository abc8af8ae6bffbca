#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Builds the service, writes a small deterministic demo model (2 layers of the bge-small-en-v1.5
# shape, with the project's own small BERT tokenizer) and runs the service on it with a few
# requests, as a host application would.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DEMBED_WERROR=ON >/dev/null
cmake --build build/release --target embedding_service make_model
build/release/tools/make_model --out build/demo-model --layers 2 >/dev/null
requests='{"id":1,"op":"info"}
{"id":2,"op":"embed","texts":["hello world","The quick brown fox jumps over the lazy dog."]}
[3,"embed",[]]
{"id":4,"op":"summarize"}
not json'
echo "== requests"
echo "$requests"
echo "== responses (vectors shortened to their first 4 of 384 numbers)"
echo "$requests" | build/release/service/embedding_service --model-dir build/demo-model |
  python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    if "vectors" in r:
        norms = [sum(x * x for x in v) ** 0.5 for v in r["vectors"]]
        short = ",".join("[" + ",".join(line.split("[[", 1)[1].split("],[")[i].split(",")[:4]) + ",...]"
                         for i in range(len(r["vectors"]))) if r["vectors"] else ""
        print("{\"id\":%d,\"vectors\":[%s]}   (%d vectors of %s numbers, norms %s)" % (
            r["id"], short, len(r["vectors"]), "/".join(str(len(v)) for v in r["vectors"]) or "0",
            ", ".join("%.7f" % n for n in norms)))
    else:
        print(line, end="")
'
