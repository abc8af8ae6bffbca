# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Cross build for 64-bit ARM Linux with Debian's GCC cross compiler (g++-aarch64-linux-gnu),
# the target's C library from libc6-dev-arm64-cross, and user-mode emulation (qemu-user) to run
# the test programs on the build machine:
#   cmake -S . -B build/aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# ctest then runs every test program through the emulator, and the tests start the programs
# they drive (the service, make_model) through it too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(EMBED_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "The target's C library and headers")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH ${EMBED_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(EMBED_QEMU_AARCH64 qemu-aarch64)
if(EMBED_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EMBED_QEMU_AARCH64} -L ${EMBED_AARCH64_SYSROOT})
endif()
