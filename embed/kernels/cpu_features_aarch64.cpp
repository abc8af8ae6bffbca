// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// CPU feature checks for the 64-bit ARM vector kernel set: the hardware capability bits the
// kernel hands every process (getauxval(AT_HWCAP)). Advanced SIMD is part of every aarch64 CPU
// the Linux kernel runs on; the check states that rather than assuming it.

#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "embed/kernels/kernel_set.h"

namespace {

struct CpuFeatures {
    bool asimd = false;
};

CpuFeatures detect() {
    CpuFeatures found;
    const unsigned long hwcap = ::getauxval(AT_HWCAP);
    found.asimd = (hwcap & HWCAP_ASIMD) != 0 && (hwcap & HWCAP_FP) != 0;
    return found;
}

const CpuFeatures& features() {
    static const CpuFeatures found = detect();
    return found;
}

}  // namespace

bool cpu_has(CpuFeature feature) {
    switch (feature) {
        case CpuFeature::ASIMD: return features().asimd;
        case CpuFeature::AVX2_FMA:
        case CpuFeature::AVX512F: return false;
    }
    return false;
}
