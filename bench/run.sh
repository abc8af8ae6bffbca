#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Builds the Release benchmarks and prints every figure of the project: the protocol paths,
# the tokenizer, model loading, the embedding engine, and texts per second through the binary.
# The machine may be shared: figures are the fastest of several repetitions where it matters.
#   bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEMBED_BENCH=ON >/dev/null
cmake --build "$dir" >/dev/null
for b in bench_service bench_tokenizer bench_model_load; do
  echo "== $b"
  "$dir/bench/$b" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^---/,$p'
done
bench/run_embed_benchmarks.sh "$dir"
echo "== through the binary"
bench/e2e.sh
