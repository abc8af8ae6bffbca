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
// panels, never p; the inner index is cut into blocks only by storing the accumulator to C as a
// float and loading it again, which continues the same chain. gemm_reference (the testing
// library's tools/kernel_testing.h) is that loop written out; every kernel set is tested against
// it bit for bit.
//
// This header holds plain declarations only: the ISA files include it, and nothing here may
// carry inline code that a generic translation unit also compiles.

#include <cstddef>

#include "common/served_model.h"
#include "embed/kernels/gemm_config.h"
#include "embed/kernels/kernel_types.h"

// Packed panels: B's columns in groups of PANEL_WIDTH (common/served_model.h). Panel q holds columns
// [q * PANEL_WIDTH, (q + 1) * PANEL_WIDTH) as k rows of PANEL_WIDTH consecutive floats:
// element (p, j) of B is at q * k * PANEL_WIDTH + p * PANEL_WIDTH + (j mod PANEL_WIDTH).
// Columns at or past n in the last panel are zero. The register tiles (gemm_config.h) take one
// or more vectors of a panel, or run over into the next. The panels lie one after another, so a
// product reads its weights in memory order.

// Floats needed to pack a B of k rows and n columns: ceil(n / PANEL_WIDTH) * k * PANEL_WIDTH.
std::size_t packed_panel_floats(std::size_t k, std::size_t n);

// Packs B [k, n] whose element (p, j) is at b[p * b_row_stride + j * b_column_stride], the same
// convention as gemm_reference: a [k, n] matrix with row stride ldb is (ldb, 1), and the
// transpose of W [n, k] with row stride ldw (a projection weight stored [outputs, inputs], or the
// keys of one head) is (1, ldw). out has packed_panel_floats(k, n).
void pack_panels(const float* b, std::size_t b_row_stride, std::size_t b_column_stride, std::size_t k, std::size_t n,
                 float* out);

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

// A configuration resolved against a kernel set: the compiled tile function that runs it.
struct GemmChoice {
    GemmConfig config;
    GemmPanelsFn run;
    std::size_t lanes;  // floats per vector of the set
};
// The choice for `config`, or false when the kernel set is not instantiated for its tile (such a
// configuration cannot run; nothing falls back to another tile).
bool gemm_choice(const KernelSet& kernels, const GemmConfig& config, GemmChoice& out);

// C [m, n] (row stride ldc) = A [m, k] (row stride lda) × packed B: block `part` of `parts`
// (gemm_block_extent), with a resolved choice and its plan for k (gemm_plan of the choice's
// configuration, this CPU's caches and k). The members of a parallel region each compute their
// own block (all of them together cover C once) and meet at a barrier before C is read; one
// thread computing every block gives the same bits, since each element is one chain as above
// whichever block holds it. With a bias [n]: C[i][j] = the chain's float + bias[j], rounded on
// its own (added tile by tile as the product finishes C, the same bits as adding it after).
void gemm_packed_block(const GemmChoice& choice, const GemmPlan& plan, std::size_t part, std::size_t parts,
                       const float* a, std::size_t lda, std::size_t m, const float* packed_b, std::size_t k,
                       std::size_t n, float* c, std::size_t ldc, const float* bias = nullptr);
