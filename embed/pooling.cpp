// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/pooling.h"

#include <cstring>

std::size_t cls_pooling_rows(std::size_t) { return 1; }

void cls_pooling_reduce(const float* rows, std::size_t, std::size_t hidden, float* out) {
    std::memcpy(out, rows, hidden * sizeof(float));
}
