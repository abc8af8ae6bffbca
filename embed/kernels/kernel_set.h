// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Kernel sets: one struct of function pointers per instruction set (kernel_types.h), each
// defined whole by its instruction-set file, chosen once per process.
//
// Every kernel set computes exactly the same bits; they differ only in speed. select_kernels()
// reads the CPU features once and picks the best set this machine can run; TextEncoder keeps
// that choice. The products read the CPU's identity and cache sizes too (once, when the first
// encoder is prepared, to pick their table row and plans) and its tick counter while they tune
// themselves (gemm_product.h). Tests reach every set through known_kernels() and
// kernel_set_supported().

#include <cstddef>

#include "embed/kernels/cpu_features.h"
#include "embed/kernels/kernel_types.h"

// The best kernel set this CPU and OS can run (checked once, the first time; later calls
// return the same set).
const KernelSet& select_kernels();

// The portable kernel set, which every machine runs (the reference the others are tested against).
const KernelSet& scalar_kernels();

// Every kernel set built into the program, best first, whether or not this machine can run it;
// kernel_set_supported says which ones can run here. Tests loop over these.
struct KernelSetList {
    const KernelSet* const* sets;
    std::size_t count;
};
KernelSetList known_kernels();
bool kernel_set_supported(const KernelSet& set);

// The kernel sets this machine can run, best first (a subset of known_kernels()).
// Fills up to `capacity` entries of out and returns how many there are.
std::size_t available_kernels(const KernelSet** out, std::size_t capacity);
