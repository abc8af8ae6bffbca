#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Builds the project and runs every test.
#   scripts/test.sh          Release build in build/release
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build/asan
#   scripts/test.sh tsan     ThreadSanitizer build in build/tsan of the tests labelled threaded
#                            (tests/CMakeLists.txt: the worker pool, the encoder and pipeline
#                            tests, the service with two workers); any sanitizer report fails the
#                            stage, and so does a selection that holds no test
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
targets=()
only=()
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBED_SANITIZE=ON -DEMBED_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBED_TSAN=ON -DEMBED_BENCH=OFF)
        targets=(--target common_tests embed_tests two_workers_tests)
        only=(-L threaded) ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DEMBED_WERROR=ON "${flags[@]}"
cmake --build "build/$kind" "${targets[@]}"
if [ ${#only[@]} -gt 0 ] && ctest --test-dir "build/$kind" -N "${only[@]}" | grep -q '^Total Tests: 0$'; then
  echo "$0: ${only[*]} selects no test" >&2
  exit 1
fi
ctest --test-dir "build/$kind" --output-on-failure -j 2 "${only[@]}"
