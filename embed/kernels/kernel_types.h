// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The plain types of the kernel sets: what one kernel set is (a struct of function pointers)
// and the signatures of its kernels. Every instruction-set file (avx512.cpp, avx2.cpp,
// neon.cpp, scalar.cpp) defines its whole kernel set over these; the registry above them
// (kernel_set.h) lists the sets built into the program and chooses among them.
//
// Plain declarations only: the ISA files include this header, and nothing here may carry
// inline code that a generic translation unit also compiles.

#include <cstddef>

#include "embed/kernels/gemm_config.h"

// x[i] = gelu_erf_form(x[i]) for i < count, with every lane doing the scalar operations.
using GeluFn = void (*)(float* x, std::size_t count);

// What attention_softmax does to each score s[r][k] before the softmax, in this order: with
// `scale`, s = (s * factor) + 0 (scale_scores_by, factor = score_scale(d)); with a bias,
// s = s + bias[r * bias_row_stride + k * bias_key_stride] (the key stride is 0 or 1).
struct ScoreAdjustment {
    bool scale = false;
    float factor = 1.0f;
    const float* bias = nullptr;
    std::size_t bias_row_stride = 0;
    std::size_t bias_key_stride = 0;
};

// s [rows, n] in place: the adjustment above, then row_softmax (elementwise.h) of every row.
using AttentionSoftmaxFn = void (*)(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);

// layer_normalize_row (elementwise.h) of every row of x [rows, n] into out (which may be x),
// with e already rounded to float.
using LayerNormRowsFn = void (*)(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n);

// y[i] = expf(x[i]) for i < count: exactly the C library's value.
using ExpfArrayFn = void (*)(const float* x, float* y, std::size_t count);

// Which form of the C library's expf a vector twin reproduces: the x86-64 FMA build, the plain
// one, the 64-bit ARM build (integer rounding instructions, fused polynomial), or none of them
// (the kernels then call the library lane by lane).
enum class ExpfTwin { FUSED, PLAIN, ROUNDED, NONE };

struct KernelSet {
    const char* name;  // "avx512", "avx2", "neon", "scalar"
    GemmTileList (*gemm_tiles)();  // the tile shapes its product is instantiated for, each with its driver
    GeluFn gelu_erf;
    AttentionSoftmaxFn attention_softmax;
    LayerNormRowsFn layer_normalize_rows;
    ExpfArrayFn expf;          // the exponential attention_softmax uses
    ExpfTwin (*expf_twin)();   // which twin that is on this machine (decided at first use)
    ExpfArrayFn expf_fused;    // the twins themselves (null in the scalar set): the x86-64 FMA form,
    ExpfArrayFn expf_plain;    // the plain form
    ExpfArrayFn expf_rounded;  // and the 64-bit ARM form of the library's expf (null in the x86 sets)
};

// The guard of the vector exponentials: compares the twins of one instruction set (rounded may
// be null) with the C library's expf on a fixed set of probes, among them the inputs on which
// the x86-64 FMA build of the library rounds differently from its plain build and from the
// 64-bit ARM build, and names the first twin, in the order fused, rounded, plain, that agrees
// on every probe. Called once per instruction set, the first time its kernels need an
// exponential.
ExpfTwin expf_twin_choice(ExpfArrayFn fused, ExpfArrayFn plain, ExpfArrayFn rounded);
