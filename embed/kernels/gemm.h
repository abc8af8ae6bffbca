// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Matrix products of the encoder: the one public entry.
//
// Shapes: C [m, n] = A [m, k] × B [k, n]. B is handed to the kernels in packed panels (below),
// prepared once per weight matrix at load time, or once per head and call for the attention
// products.
//
// Accumulation order, the same for every kernel set, vector width and thread count:
//     C[i][j]: acc = +0.0f; for p = 0 .. k-1: acc = fmaf(A[i][p], B[p][j], acc)
// Vector lanes run across j, never across p; threads split C into blocks of rows or of
// panels, never p. gemm_reference below is that loop written out; every kernel set is tested
// against it bit for bit.
//
// This header holds plain declarations only: the ISA files include it, and nothing here may
// carry inline code that a generic translation unit also compiles.

#include <cstddef>

#include "embed/kernels/kernel_set.h"

class WorkerPool;
class WorkerTeam;

// Packed panels: B's columns in groups of PANEL_WIDTH. Panel q holds columns
// [q * PANEL_WIDTH, (q + 1) * PANEL_WIDTH) as k rows of PANEL_WIDTH consecutive floats:
// element (p, j) of B is at q * k * PANEL_WIDTH + p * PANEL_WIDTH + (j mod PANEL_WIDTH).
// Columns at or past n in the last panel are zero. 32 floats are two AVX-512 vectors or four
// AVX2 vectors; one k = 384 panel is 48 KiB and stays in L2 while every row tile of a row block
// passes it. The panels lie one after another, so a product reads its weights in memory order.
inline constexpr std::size_t PANEL_WIDTH = 32;

// Floats needed to pack a B of k rows and n columns: ceil(n / PANEL_WIDTH) * k * PANEL_WIDTH.
std::size_t packed_panel_floats(std::size_t k, std::size_t n);

// Packs B given as its transpose, W [n, k] with row stride ldw (a projection weight stored
// [outputs, inputs], or the keys of one head): B[p][j] = W[j][p]. out has packed_panel_floats.
void pack_panels_transposed(const float* w, std::size_t ldw, std::size_t n, std::size_t k, float* out);
// Packs B given directly, [k, n] with row stride ldb (the values of one head).
void pack_panels(const float* b, std::size_t ldb, std::size_t k, std::size_t n, float* out);

// C [m, n] (row stride ldc) = A [m, k] (row stride lda) × packed B. With pool.size() > 1 the
// output is split into one block per worker (gemm_packed_block) in one region of the pool;
// every element is computed by one chain as above, so the result does not depend on the pool's
// size. Small products (under 100,000 multiply-adds) run on the caller, where a hand-off would
// cost more than it saves.
void gemm_packed(const KernelSet& kernels, WorkerPool& pool, const float* a, std::size_t lda, std::size_t m,
                 const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc);

// Inside a parallel region: member team.index()'s block of the same product (the blocks of all
// members cover C once). Nothing waits for the others: meet the team at a barrier before C is
// read. Small products are computed by member 0 alone.
void gemm_packed(const KernelSet& kernels, const WorkerTeam& team, const float* a, std::size_t lda, std::size_t m,
                 const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc);

// Block `part` of `parts` of the product: a run of whole panels over all rows when there are at
// least as many panels as parts, otherwise a run of rows over all panels. The inner index is
// never split.
struct GemmBlock {
    std::size_t row_begin, row_end;        // rows of C
    std::size_t column_begin, column_end;  // columns of C, column_end at most n
    bool empty() const { return row_begin >= row_end || column_begin >= column_end; }
};
GemmBlock gemm_block_extent(std::size_t part, std::size_t parts, std::size_t m, std::size_t n);
// How many blocks a team of `members` splits an [m, k] × [k, n] product into: 1 for small
// products (under 100,000 multiply-adds), where sharing costs more than it saves.
std::size_t gemm_parts(std::size_t m, std::size_t n, std::size_t k, std::size_t members);
void gemm_packed_block(const KernelSet& kernels, std::size_t part, std::size_t parts, const float* a, std::size_t lda,
                       std::size_t m, const float* packed_b, std::size_t k, std::size_t n, float* c, std::size_t ldc);

// The reference: the plain loop above, with B's element (p, j) at b[p * b_row_stride +
// j * b_column_stride] (so a [k, n] matrix and the transpose of an [n, k] one both fit).
// std::fma keeps the single rounding of a fused multiply-add on machines without one.
void gemm_reference(const float* a, std::size_t lda, const float* b, std::size_t b_row_stride,
                    std::size_t b_column_stride, float* c, std::size_t ldc, std::size_t m, std::size_t n,
                    std::size_t k);

// The kernel sets themselves (defined in gemm_scalar.cpp, gemm_avx2.cpp, gemm_avx512.cpp,
// gemm_neon.cpp; each build has the scalar one and its architecture's).
void gemm_panels_scalar(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                        std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m);
void gemm_panels_avx2(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                      std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m);
void gemm_panels_avx512(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                        std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m);
void gemm_panels_neon(const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
                      std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m);
