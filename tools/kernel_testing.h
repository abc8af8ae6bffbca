// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The kernels' reference loops and whole-array forms for tests, benchmarks and fuzz targets: what
// the kernel sets are held to, written out without them. Not part of the service.

#include <cstddef>
#include <cstdint>

#include "embed/kernels/gemm.h"

// The reference of the products (embed/kernels/gemm.h): C [m, n] (row stride ldc) = A [m, k]
// (row stride lda) × B, each element one chain acc = fmaf(A[i][p], B[p][j], acc) over p = 0 ..
// k-1 from +0, with B's element (p, j) at b[p * b_row_stride + j * b_column_stride] (so a [k, n]
// matrix and the transpose of an [n, k] one both fit). std::fma keeps the single rounding of a
// fused multiply-add on machines without one.
void gemm_reference(const float* a, std::size_t lda, const float* b, std::size_t b_row_stride,
                    std::size_t b_column_stride, float* c, std::size_t ldc, std::size_t m, std::size_t n,
                    std::size_t k);

// gemm_packed_block (embed/kernels/gemm.h) with a configuration resolved on every call, as tests
// and benchmarks run every configuration of a kernel set (the encoder resolves its products
// once, gemm_product.h). Stops the process when the kernel set is not instantiated for the
// configuration's tile.
void gemm_packed_block(const KernelSet& kernels, const GemmConfig& config, std::size_t part, std::size_t parts,
                       const float* a, std::size_t lda, std::size_t m, const float* packed_b, std::size_t k,
                       std::size_t n, float* c, std::size_t ldc, const float* bias = nullptr);

// Every row of x [rows, n] as layer_normalize_row (embed/kernels/elementwise.h) with
// e = layer_norm_epsilon(eps); a kernel set's layer_normalize_rows gives the same bits, and the
// members of a parallel region may each take their own rows.
void layer_normalize(const float* x, const float* gamma, const float* beta, double eps, float* out, std::size_t rows,
                     std::size_t n);

// s[i] = (s[i] * score_scale(d)) + 0.0f, in place.
void scale_scores(float* s, std::size_t count, std::uint64_t d);
