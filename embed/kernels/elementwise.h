// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The encoder's element-wise and row kernels.
//
// Each performs exactly the single-precision operations written in its comment, in that order,
// each rounded on its own (no fused multiply-add: the project builds with -ffp-contract=off).
// Shape letters: `rows, n` for row kernels, `count` for element-wise ones. The in-place forms
// overwrite their input.

#include <cstddef>
#include <cstdint>

#include "embed/kernels/kernel_types.h"

// ε rounded once from 64 bits to the nearest float (1e-12 becomes 0x2B8CBCCC).
float layer_norm_epsilon(double eps);

// One row of n values: sum and sum2 in one sequential pass; mean = sum / n, msq = sum2 / n;
// var = msq - mean * mean (not clamped); inv = 1 / sqrt(var + e);
// out[i] = (((x[i] - mean) * inv) * gamma[i]) + beta[i]. out may equal x.
void layer_normalize_row(const float* x, const float* gamma, const float* beta, float e, float* out, std::size_t n);

// The float nearest 1 / sqrt(d), with the root and the quotient in double and only the quotient
// rounded (d = 32: 0x3E3504F3; d = 96: 0x3DD105EC where float evaluation gives 0x3DD105EB).
float score_scale(std::uint64_t d);
// s[i] = (s[i] * m) + 0.0f, in place, with m = score_scale(d) already computed.
void scale_scores_by(float* s, std::size_t count, float m);

// Every row of x [rows, n], in place: mx = largest element; e[i] = expf(x[i] - mx);
// s = e[0] + e[1] + ... in order; x[i] = e[i] / s.
void row_softmax(float* x, std::size_t rows, std::size_t n);

// In place, element by element:
//   gelu_erf_form:  u = x * c1; t = erf32(u); g = (t + 1) * 0.5; x * g       (c1 = 0x3F3504F3)
//   gelu_tanh_form: a = (x * 0.044715) * x; k = x * c2; q = (a + 1) * k; t = tanhf(q);
//                   (t + 1) * (0.5 * x)                                       (c2 = 0x3F4C422A)
//   relu_form:      x if x > 0, else +0 (NaN gives +0)
void gelu_erf_form(float* x, std::size_t count);
void gelu_tanh_form(float* x, std::size_t count);
void relu_form(float* x, std::size_t count);

// The single-precision error function (the fdlibm erff algorithm with its float coefficients)
// and the single-precision exponential it uses; both are exactly reproducible, unlike libm's.
float erf32(float x);
float exp32(float x);

// The portable kernel set's row kernels and exponential (scalar.cpp defines the set).
void attention_softmax_scalar(float* s, std::size_t rows, std::size_t n, const ScoreAdjustment& adjust);
void layer_normalize_rows_scalar(const float* x, const float* gamma, const float* beta, float e, float* out,
                                 std::size_t rows, std::size_t n);
void expf_scalar(const float* x, float* y, std::size_t count);
ExpfTwin expf_twin_scalar();
