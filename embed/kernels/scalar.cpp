// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// The portable kernel set, whole. It runs the product driver (gemm_driver.h) over plain arrays of
// floats as its "vectors"; it and the reference loop of the products (gemm_reference,
// tools/kernel_testing.h) use std::fma, so their bits equal the vector sets' fused multiply-adds
// on every machine. Its element-wise and row kernels are the plain loops of elementwise.cpp.

#include <cmath>
#include <cstddef>

#include "embed/kernels/gemm.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm_driver.h"
#include "embed/kernels/kernel_types.h"

namespace {

// Eight floats as one "vector", each lane its own std::fma chain.
struct ScalarLanes {
    static constexpr std::size_t WIDTH = 8;
    struct F {
        float v[WIDTH];
    };
    static F zero() { return F{}; }
    static F load(const float* p) { return load_part(p, WIDTH); }
    static F load_part(const float* p, std::size_t n) {
        F r{};
        for (std::size_t i = 0; i < n; ++i) r.v[i] = p[i];
        return r;
    }
    static void store(float* p, const F& x) { store_part(p, x, WIDTH); }
    static void store_part(float* p, const F& x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = x.v[i];
    }
    static F broadcast(const float* p) {
        F r;
        for (float& x : r.v) x = *p;
        return r;
    }
    static F fma(const F& a, const F& b, const F& c) {
        F r;
        for (std::size_t i = 0; i < WIDTH; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
        return r;
    }
    static F add(const F& a, const F& b) {
        F r;
        for (std::size_t i = 0; i < WIDTH; ++i) r.v[i] = a.v[i] + b.v[i];
        return r;
    }
    static void prefetch(const void*) {}
};

using gemm_driver::Shape;
// One row × a whole panel (four vectors of eight), or two rows.
using Driver = gemm_driver::Driver<ScalarLanes, Shape<1, 4>, Shape<2, 4>>;

GemmTileList gemm_tiles_scalar() { return Driver::tiles(); }

}  // namespace

extern const KernelSet SCALAR_KERNEL_SET{"scalar",
                                        gemm_tiles_scalar,
                                        gelu_erf_form,
                                        attention_softmax_scalar,
                                        layer_normalize_rows_scalar,
                                        expf_scalar,
                                        expf_twin_scalar,
                                        nullptr,
                                        nullptr,
                                        nullptr};
