#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The embedding engine's speed figures, one thread: per-text latency of the forward pass at 8,
# 32, 128 and 512 tokens with the bge-small shape (and the GFLOP/s of the whole pass), a
# 16-text request of 16 tokens grouped and text by text, and the GFLOP/s of the projections per
# vector kernel set (the portable set, about 0.4 GFLOP/s, is left out). The GFLOP/s counters of
# the "_min" rows are the slowest repetition's; divide the GFLOP counters by the time instead. The machine may be shared: each figure is the fastest of several repetitions.
#   bench/run_embed_benchmarks.sh [build-dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target bench_encoder bench_gemm bench_row_kernels >/dev/null
common=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_min_time=0.2)
echo "== forward pass per text, 1 thread (fastest of 5; GFLOP/s = GFLOP_per_text / time)"
"$dir/bench/bench_encoder" --benchmark_filter='^encoder_forward/[a-z0-9]+/threads:1/' "${common[@]}" | grep -E '_min '
echo "== a request of 16 texts of 16 tokens, 1 thread"
"$dir/bench/bench_encoder" --benchmark_filter='^request_16_texts' "${common[@]}" | grep -E '_min '
echo "== projections, 1 thread (GFLOP/s = GFLOP_per_call / time)"
"$dir/bench/bench_gemm" --benchmark_filter='avx.*threads:1/' "${common[@]}" | grep -E '_min '
echo "== row kernels"
"$dir/bench/bench_row_kernels" --benchmark_min_time=0.2
