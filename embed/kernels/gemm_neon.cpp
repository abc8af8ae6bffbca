// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// NEON products (Advanced SIMD, 64-bit ARM; no flags needed): the lane operations the product
// driver (gemm_driver.h) is written over, 4 float lanes, and the tile shapes it is instantiated
// for. 32 vector registers: a tile of R rows × V vectors holds R × V accumulators, V panel
// vectors and a broadcast of A's element (ld1r), so up to 24 accumulators leave room for the
// next broadcast. vfmaq_f32 rounds acc + a × b once, so every accumulator lane is one output
// element's ordered chain over p, as on x86-64.
//
// The shapes are chosen by the book (no ARM machine has measured them yet): 6 × 16 columns is
// the default (24 accumulators: with a four-cycle FMA latency and two FMA pipes, eight
// independent chains would do, so the rest hides load latency); the others give the tuner
// narrower and taller tiles.

#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_driver.h"

namespace {

struct NeonLanes {
    static constexpr std::size_t WIDTH = 4;
    using F = float32x4_t;
    static F zero() { return vdupq_n_f32(0.0f); }
    static F load(const float* p) { return vld1q_f32(p); }
    // The first n floats (n < 4); the other lanes are zero. Nothing past them is read or written.
    static F load_part(const float* p, std::size_t n) {
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(v, p, n * sizeof(float));
        return vld1q_f32(v);
    }
    static void store(float* p, F v) { vst1q_f32(p, v); }
    static void store_part(float* p, F v, std::size_t n) {
        float t[4];
        vst1q_f32(t, v);
        std::memcpy(p, t, n * sizeof(float));
    }
    static F broadcast(const float* p) { return vld1q_dup_f32(p); }
    static F fma(F a, F b, F c) { return vfmaq_f32(c, a, b); }
    static void prefetch(const void* p) { __builtin_prefetch(p, 0, 2); }
};

using gemm_driver::Shape;
// 6 × 16 columns (24 accumulators), 8 × 12 (24), 4 × 24 (24) and 12 × 8 (24).
using Driver = gemm_driver::Driver<NeonLanes, Shape<6, 4>, Shape<8, 3>, Shape<4, 6>, Shape<12, 2>>;

}  // namespace

GemmTileList gemm_tiles_neon() { return Driver::tiles(); }
