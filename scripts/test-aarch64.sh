#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# 64-bit ARM Linux on an x86-64 machine: cross-builds a Release build for aarch64 in
# build/aarch64 (cmake/aarch64-linux-gnu.cmake: Debian's g++-aarch64-linux-gnu, qemu-user), runs
# every unit and golden-vector test under user-mode emulation (tests that emulation cannot run
# skip and say why), checks the aarch64 embedding_service against the golden fixture with
# scripts/check_golden_binary.py, and replays the seed corpora of the fuzz targets, built as
# plain replay programs (libFuzzer does not exist for the target here).
#   scripts/test-aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/aarch64
sysroot=/usr/aarch64-linux-gnu
emulator="qemu-aarch64 -L $sysroot"
cmake -S . -B "$build" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DEMBED_WERROR=ON -DEMBED_FUZZ_REPLAY=ON
cmake --build "$build"

echo "== unit and golden-vector tests under emulation"
# ctest's own status, taken before anything else runs (under pipefail a filtering pipeline
# followed by "|| true" would hide it).
status=0
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 900 >"$build/ctest.log" 2>&1 || status=$?
grep -a -E '(Failed|Not Run|\*\*\*|tests passed|tests failed|Total Test time)' "$build/ctest.log" || true
echo "-- skipped under emulation:"
grep -a -E '\*\*\*Skipped|Not Run' "$build/ctest.log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: //; s/ \.+\**/: /' || true
[ "$status" -eq 0 ] || { echo "aarch64 tests failed" >&2; exit 1; }

echo "== the aarch64 embedding_service against the golden fixture"
python3 scripts/check_golden_binary.py --service "$build/service/embedding_service" \
  --make-model "$build/tools/make_model" --emulator "$emulator"

echo "== fuzz seed corpora replayed under emulation"
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target")
  [ -d "fuzz/corpus/$name" ] || continue
  $emulator "$target" "fuzz/corpus/$name"
done
