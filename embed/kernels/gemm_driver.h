// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The matrix product, written once over a small set of lane operations and instantiated by
// each instruction-set file (avx512.cpp, avx2.cpp, neon.cpp, scalar.cpp) with its own
// operations type L and the tile shapes it offers, each shape its own function. Which shape
// runs and with which cache blocks is a GemmPlan (gemm_config.h), resolved once per product.
//
// Order of work for C [m, n] = A [m, k] × packed B, columns of panels [panel_begin, panel_end):
//   rows in row blocks (a block's part of A stays in L2), within a block
//     the inner index in k blocks of kc (a tile's slab of B, kc × its columns, stays in L1), within
//       the columns in column tiles of `vectors` × L::WIDTH (memory order of the panels), within
//         the block's rows in row tiles of nearly equal height, at most `rows` each.
// A tile holds its rows × vectors accumulators in registers over its k block: over the first
// block they start at +0.0f, over a later one they are loaded from C, where the block before
// stored them. Every accumulator lane is so one output element's chain of fused multiply-adds
// over p = 0 .. k-1 in order, whatever the tile and the blocks (gemm.h).
//
// Only the instruction-set files include this header; everything here is a template over L,
// whose type is local to each of them, so no two files share a compiled copy.
//
// L provides, for W = L::WIDTH float lanes (F):
//   F zero(), F load(const float*), F load_part(const float*, n) (first n lanes, others 0),
//   void store(float*, F), void store_part(float*, F, n) (first n lanes only),
//   F broadcast(const float*), F fma(F a, F b, F c) = a * b + c rounded once, F add(F a, F b),
//   void prefetch(const void*) (into L2)
// W divides PANEL_WIDTH, so a vector never straddles two panels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_config.h"

namespace gemm_driver {

inline constexpr std::size_t LINE_FLOATS = 64 / sizeof(float);

// What one tile call needs besides A and C: where each of its vectors' columns lie in the
// packed panels (at the first p of the k block), `count` prefetch streams (each prefetches a
// line per p, starting at next[i] and moving `step` floats a p), and the bias of its columns
// when this k block is the last and the product has one. The tile reads `bias` only after its
// loop over p, from here: its loop has no register to spare for it.
template <std::size_t V>
struct Slab {
    const float* b[V];
    const float* next[V];
    std::size_t count;
    std::size_t step;
    const float* bias;
};

// Rows [0, R) × the first U of the slab's V vectors, over p = 0 .. kc-1 of the current k block. `first`: the chains
// start here (+0.0f), otherwise they continue from C. The last vector holds `last_lanes` (1 .. W)
// columns: only those are loaded from and stored to C. With the slab's bias, each element is
// stored as its chain's result plus its column's bias, the sum rounded on its own.
template <class L, std::size_t R, std::size_t U, std::size_t V>
void tile(const float* a, std::size_t lda, const Slab<V>& slab, std::size_t kc, float* c, std::size_t ldc,
          bool first, std::size_t last_lanes) {
    using F = typename L::F;
    constexpr std::size_t W = L::WIDTH;
    F acc[R][U];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < U; ++v) {
            if (first) acc[r][v] = L::zero();
            else if (v + 1 < U || last_lanes == W) acc[r][v] = L::load(c + r * ldc + v * W);
            else acc[r][v] = L::load_part(c + r * ldc + v * W, last_lanes);
        }
    }
    // Tiles that divide a panel never cross one: they read one run of each panel row, through one
    // pointer and constant offsets (registers are scarce in the loop); others a pointer a vector.
    const float* b[U];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < U; ++v) b[v] = PANEL_WIDTH % (V * W) == 0 ? slab.b[0] + v * W : slab.b[v];
    // One step of p: the V vectors of B, then every row's broadcast times each of them.
    auto step = [&](std::size_t p) {
        F bv[U];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < U; ++v) bv[v] = L::load(b[v] + p * PANEL_WIDTH);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            const F x = L::broadcast(a + r * lda + p);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < U; ++v) acc[r][v] = L::fma(x, bv[v], acc[r][v]);
        }
    };
    // The lines to prefetch, a line per p for each: a loop of its own for each count, so that
    // the loop carries no test.
    const std::size_t count = slab.count < U ? slab.count : U;
    const std::size_t stride = slab.step;
    auto with_prefetch = [&](auto n) {
        constexpr std::size_t N = decltype(n)::value;
        const float* at[N];
        // (the entries past `count`, in the widest loop only: a place already in cache)
        for (std::size_t i = 0; i < N; ++i) at[i] = i < count ? slab.next[i] : b[0];
        for (std::size_t p = 0; p < kc; ++p) {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < N; ++i) {
                L::prefetch(at[i]);
                at[i] += stride;
            }
            step(p);
        }
    };
    if (count == 0) {
        for (std::size_t p = 0; p < kc; ++p) step(p);
    } else if (count == 1) {
        with_prefetch(std::integral_constant<std::size_t, 1>{});
    } else if (count == 2 || U < 3) {
        with_prefetch(std::integral_constant<std::size_t, (U < 2 ? U : 2)>{});
    } else {
        with_prefetch(std::integral_constant<std::size_t, U>{});
    }
    if (const float* bias = slab.bias; bias != nullptr) {
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
            for (std::size_t v = 0; v < U; ++v) {
                if (v + 1 < U || last_lanes == W) acc[r][v] = L::add(acc[r][v], L::load(bias + v * W));
                else acc[r][v] = L::add(acc[r][v], L::load_part(bias + v * W, last_lanes));
            }
        }
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < U; ++v) {
            if (v + 1 < U || last_lanes == W) L::store(c + r * ldc + v * W, acc[r][v]);
            else L::store_part(c + r * ldc + v * W, acc[r][v], last_lanes);
        }
    }
}

template <class L, std::size_t V>
using TileFn = void (*)(const float*, std::size_t, const Slab<V>&, std::size_t, float*, std::size_t, bool,
                        std::size_t);

// The tiles of every height 1 .. R with exactly `used` of the V vectors: entry (r - 1) * V + (u - 1)
// is the tile of r rows and u vectors (a narrower tile at the right edge reads no panel past
// the last one).
template <class L, std::size_t V, std::size_t... I>
constexpr std::array<TileFn<L, V>, sizeof...(I)> tile_table(std::index_sequence<I...>) {
    return {&tile<L, I / V + 1, I % V + 1, V>...};
}

// A tile shape an instruction-set file offers: R rows × V vectors.
template <std::size_t R, std::size_t V>
struct Shape {
    static constexpr std::size_t ROWS = R;
    static constexpr std::size_t VECTORS = V;
};

// The product over one shape.
template <class L, std::size_t R, std::size_t V>
void run(const GemmPlan& plan, const float* a, std::size_t lda, const float* packed_b, std::size_t k, std::size_t n,
         std::size_t panel_begin, std::size_t panel_end, float* c, std::size_t ldc, std::size_t m, const float* bias) {
    static constexpr auto TILES = tile_table<L, V>(std::make_index_sequence<R * V>());
    constexpr std::size_t W = L::WIDTH;
    constexpr std::size_t TILE_COLUMNS = V * W;
    const std::size_t column_begin = panel_begin * PANEL_WIDTH;
    const std::size_t column_end = n < panel_end * PANEL_WIDTH ? n : panel_end * PANEL_WIDTH;
    if (m == 0 || column_begin >= column_end) return;
    if (k == 0) {
        // An empty chain leaves +0.0f (plus the bias).
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = column_begin; j < column_end; ++j) c[i * ldc + j] = bias != nullptr ? 0.0f + bias[j] : 0.0f;
        return;
    }
    const std::size_t panel_floats = k * PANEL_WIDTH;
    // Where column j's vector lies in the packed panels at p.
    auto column_at = [&](std::size_t j, std::size_t p) {
        return packed_b + (j / PANEL_WIDTH) * panel_floats + p * PANEL_WIDTH + j % PANEL_WIDTH;
    };
    const std::size_t block_rows = plan.block_rows;
    const std::size_t kc = plan.kc;
    for (std::size_t i0 = 0; i0 < m; i0 += block_rows) {
        const std::size_t rows = m - i0 < block_rows ? m - i0 : block_rows;
        // Tiles of nearly equal height (16 rows with R = 12: 8 + 8, not 12 + 4), so that no tile
        // is left with too few accumulators to hide the FMA latency.
        const std::size_t tiles = (rows + R - 1) / R;
        for (std::size_t p0 = 0; p0 < k; p0 += kc) {
            const std::size_t depth = k - p0 < kc ? k - p0 : kc;
            const bool last = p0 + depth == k;
            for (std::size_t j0 = column_begin; j0 < column_end; j0 += TILE_COLUMNS) {
                const std::size_t width = column_end - j0 < TILE_COLUMNS ? column_end - j0 : TILE_COLUMNS;
                const std::size_t used = (width + W - 1) / W;
                const std::size_t last_lanes = width - (used - 1) * W;
                Slab<V> slab{};  // count 0: no prefetch
                for (std::size_t v = 0; v < used; ++v) slab.b[v] = column_at(j0 + v * W, p0);
                slab.bias = last && bias != nullptr ? bias + j0 : nullptr;
                // Prefetch: the weights one panel on (or one tile on, for tiles wider than a
                // panel) arrive in L2 while this tile works, in line order: tiles that divide a
                // panel or span whole panels stream through the next panels' slab, a contiguous
                // run of depth lines per stream; other tiles take the same columns a panel on, a
                // line per vector that starts one. With two row tiles or more, the first two
                // share the streams.
                Slab<V> first_two[2] = {slab, slab};
                first_two[0].count = first_two[1].count = 0;
                if (plan.prefetch) {
                    constexpr std::size_t ROW_LINES = PANEL_WIDTH / LINE_FLOATS;
                    std::size_t streams = 0;
                    const float* start[2 * V > ROW_LINES ? 2 * V : ROW_LINES] = {};
                    std::size_t step_floats = LINE_FLOATS;
                    if constexpr (PANEL_WIDTH % TILE_COLUMNS == 0 || TILE_COLUMNS % PANEL_WIDTH == 0) {
                        const std::size_t panels = TILE_COLUMNS > PANEL_WIDTH ? TILE_COLUMNS / PANEL_WIDTH : 1;
                        const std::size_t sharing = PANEL_WIDTH > TILE_COLUMNS ? PANEL_WIDTH / TILE_COLUMNS : 1;
                        const std::size_t next_panel = j0 / PANEL_WIDTH + panels;
                        const std::size_t h = (j0 % PANEL_WIDTH) / TILE_COLUMNS;
                        const std::size_t per_panel = ROW_LINES >= sharing ? ROW_LINES / sharing : 1;
                        for (std::size_t q = 0; q < panels; ++q) {
                            if ((next_panel + q) * PANEL_WIDTH >= column_end) break;
                            const float* base = column_at((next_panel + q) * PANEL_WIDTH, p0);
                            for (std::size_t i = 0; i < per_panel; ++i)
                                start[streams++] = base + ((h * per_panel + i) * depth % (ROW_LINES * depth)) * LINE_FLOATS;
                        }
                    } else {
                        step_floats = PANEL_WIDTH;
                        for (std::size_t v = 0; v < used; ++v) {
                            const std::size_t j = j0 + PANEL_WIDTH + v * W;
                            if (j < column_end && (j0 + v * W) % LINE_FLOATS == 0) start[streams++] = column_at(j, p0);
                        }
                    }
                    for (std::size_t i = 0; i < streams; ++i) {
                        Slab<V>& to = first_two[tiles > 1 ? i % 2 : 0];
                        if (to.count < V) to.next[to.count++] = start[i];
                    }
                    first_two[0].step = first_two[1].step = step_floats;
                }
                for (std::size_t t = 0, i = i0; t < tiles; ++t) {
                    const std::size_t end = i0 + (t + 1) * rows / tiles;
                    TILES[(end - i - 1) * V + (used - 1)](a + i * lda + p0, lda, t < 2 ? first_two[t] : slab, depth,
                                                          c + i * ldc + j0, ldc, p0 == 0, last_lanes);
                    i = end;
                }
            }
        }
    }
}

// An instruction-set file's driver: its lane operations and the tile shapes it offers, each
// compiled on its own; a configuration runs through the entry of its shape (gemm_product.h
// resolves it once), and a shape not listed here has no entry to run.
template <class L, class... Shapes>
struct Driver {
    static constexpr std::array<GemmTileShape, sizeof...(Shapes)> SHAPES = {
        GemmTileShape{static_cast<std::uint8_t>(Shapes::ROWS), static_cast<std::uint8_t>(Shapes::VECTORS)}...};
    static constexpr std::array<GemmPanelsFn, sizeof...(Shapes)> RUNS = {&run<L, Shapes::ROWS, Shapes::VECTORS>...};
    static GemmTileList tiles() { return {SHAPES.data(), RUNS.data(), SHAPES.size(), L::WIDTH}; }
};

}  // namespace gemm_driver
