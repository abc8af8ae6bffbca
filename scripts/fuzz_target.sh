#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Runs one libFuzzer target for a number of seconds and fails when it found a failing input or
# ended any other way than a clean finish (a crash of the harness itself, a signal, an
# unknown flag), printing the tail of its log then.
#   scripts/fuzz_target.sh BINARY SECONDS ARTIFACT_DIR CORPUS_DIR...
set -uo pipefail
binary=$1
seconds=$2
artifacts=$3
shift 3
mkdir -p "$artifacts"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -artifact_prefix="$artifacts/" "$@" >"$log" 2>&1
status=$?
grep -E '^(stat::|==|SUMMARY|INFO: Seed|Done)' "$log"
if [ -n "$(ls -A "$artifacts")" ]; then
  echo "fuzz target $(basename "$binary") found a failing input: $(ls "$artifacts")" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -n 20 "$log" >&2
  echo "fuzz target $(basename "$binary") exited with status $status" >&2
  exit 1
fi
