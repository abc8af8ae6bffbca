#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh          Release build in build/release
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build/asan
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBED_SANITIZE=ON -DEMBED_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DEMBED_WERROR=ON "${flags[@]}"
cmake --build "build/$kind"
ctest --test-dir "build/$kind" --output-on-failure -j 2
