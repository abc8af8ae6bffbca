#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Installs everything the project needs to build, test, benchmark and fuzz, from Debian's
# packages. Run as root (or through sudo) on a fresh Debian 12 machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  ca-certificates cmake ninja-build g++ make \
  clang libclang-rt-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  python3
$SUDO apt-get install -y --no-install-recommends gnuplot-nox  # bench/run_engine.sh draws its plot
$SUDO apt-get install -y --no-install-recommends dpkg-dev file lintian man-db groff-base  # scripts/package.sh
# scripts/test-aarch64.sh: the aarch64 cross compiler and C library, the emulator that runs the
# aarch64 programs, and GoogleTest's sources to build it for the target.
$SUDO apt-get install -y --no-install-recommends g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user googletest
# The corpus tool on cluster engines, and their checks: Dask distributed (no
# dashboard package exists: it runs without one), a single-node Slurm with its munge, GNU parallel.
$SUDO apt-get install -y --no-install-recommends python3-distributed slurm-wlm munge parallel
