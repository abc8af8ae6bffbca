// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Kernel sets: one struct of function pointers per instruction set, chosen once per process.
//
// Every kernel set computes exactly the same bits; they differ only in speed. select_kernels()
// reads the CPU features once and picks the best set this machine can run; TextEncoder keeps
// that choice and nothing below asks the CPU again. Tests reach every set through
// known_kernels() and kernel_set_supported().
//
// Plain declarations only: the ISA files include this header, and nothing here may carry
// inline code that a generic translation unit also compiles.

#include <cstddef>

#include "embed/kernels/cpu_features.h"
#include "embed/kernels/gemm_config.h"

// x[i] = gelu_erf_form(x[i]) for i < count, with every lane doing the scalar operations.
using GeluFn = void (*)(float* x, std::size_t count);

// What attention_softmax does to each score s[r][k] before the softmax, in this order: with
// `scale`, s = (s * factor) + 0 (scale_scores, factor = score_scale(d)); with a bias,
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

// Rows per block of a row kernel's work: the vector row kernels hold one row per lane (16 in an
// AVX-512 vector, two blocks of 8 in AVX2), so a split of rows between threads in whole blocks
// of this many keeps every vector full.
inline constexpr std::size_t ROW_KERNEL_BLOCK_ROWS = 16;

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

// The guard of the vector exponentials: compares the twins of one instruction set (rounded may
// be null) with the C library's expf on a fixed set of probes, among them the inputs on which
// the x86-64 FMA build of the library rounds differently from its plain build and from the
// 64-bit ARM build, and names the first twin, in the order fused, rounded, plain, that agrees
// on every probe. Called once per instruction set, the first time its kernels need an
// exponential.
ExpfTwin expf_twin_choice(ExpfArrayFn fused, ExpfArrayFn plain, ExpfArrayFn rounded);

// The scalar kernel set's row kernels and exponential (elementwise.cpp).
void attention_softmax_scalar(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);
void layer_normalize_rows_scalar(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n);
void expf_scalar(const float* x, float* y, std::size_t count);
ExpfTwin expf_twin_scalar();

// The vector kernel sets' element-wise and row kernels, 16, 8 or 4 lanes at a time
// (lanes_avx512.cpp, lanes_avx2.cpp, lanes_neon.cpp, all written once in lane_kernels.h).
// libm_expf_fused_*, libm_expf_plain_* and libm_expf_rounded_* are the twins themselves;
// expf_* is the one the guard chose (or the library lane by lane).
void gelu_erf_form_avx512(float* x, std::size_t count);
void attention_softmax_avx512(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);
void layer_normalize_rows_avx512(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n);
void libm_expf_fused_avx512(const float* x, float* y, std::size_t count);
void libm_expf_plain_avx512(const float* x, float* y, std::size_t count);
void expf_avx512(const float* x, float* y, std::size_t count);
ExpfTwin expf_twin_avx512();

void gelu_erf_form_avx2(float* x, std::size_t count);
void attention_softmax_avx2(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);
void layer_normalize_rows_avx2(const float* x, const float* gamma, const float* beta, float e, float* out,
                               std::size_t rows, std::size_t n);
void libm_expf_fused_avx2(const float* x, float* y, std::size_t count);
void libm_expf_plain_avx2(const float* x, float* y, std::size_t count);
void expf_avx2(const float* x, float* y, std::size_t count);
ExpfTwin expf_twin_avx2();

void gelu_erf_form_neon(float* x, std::size_t count);
void attention_softmax_neon(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);
void layer_normalize_rows_neon(const float* x, const float* gamma, const float* beta, float e, float* out,
                               std::size_t rows, std::size_t n);
void libm_expf_fused_neon(const float* x, float* y, std::size_t count);
void libm_expf_plain_neon(const float* x, float* y, std::size_t count);
void libm_expf_rounded_neon(const float* x, float* y, std::size_t count);
void expf_neon(const float* x, float* y, std::size_t count);
ExpfTwin expf_twin_neon();
