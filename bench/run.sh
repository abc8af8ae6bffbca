#!/usr/bin/env bash
# Builds the Release benchmarks and prints every figure.
#   bench/run.sh              all benchmarks
#   bench/run.sh <filter>     only benchmarks whose name matches the regular expression
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-.}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DEMBED_BENCH=ON >/dev/null
cmake --build build/release >/dev/null
for b in $(find build/release/bench -maxdepth 1 -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_filter="$filter" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^---/,$p'
done
for s in bench/*.sh; do
  [ "$s" = bench/run.sh ] && continue
  echo "== $(basename "$s")"
  "$s"
done
