// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// CPU feature checks on an architecture without a vector kernel set: no feature is present.

#include "embed/kernels/kernel_set.h"

bool cpu_has(CpuFeature) { return false; }
