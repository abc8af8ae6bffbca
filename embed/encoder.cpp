// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/encoder.h"
#include "embed/encoder_on_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/checked.h"
#include "common/page_memory.h"
#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "embed/kernels/kernel_set.h"
#include "embed/pooling.h"
#include "embed/prepared_encoder.h"
#include "embed/work_balance.h"

namespace {

constexpr std::uint32_t ZERO_ROW_ID = 0xFFFFFFFFu;  // selects a row of zeros, in any table
constexpr float MASKED_BIAS = std::numeric_limits<float>::lowest();  // 0xFF7FFFFF
// Query rows per attention block: the block's scores [QUERY_BLOCK, n] stay in L2 (128 KiB at
// n = 512) between the score product, the softmax and the context product.
constexpr std::size_t QUERY_BLOCK = 64;

std::size_t extent_product(const std::vector<std::size_t>& shape) {
    std::size_t count = 1;
    for (std::size_t e : shape) {
        if (e != 0 && count > std::numeric_limits<std::size_t>::max() / e) return std::numeric_limits<std::size_t>::max();
        count *= e;
    }
    return count;
}

EncoderError error(std::string message) { return EncoderError{std::move(message)}; }

// The attention bias of one call: (1 - mask) * lowest float, kept at the mask's own shape and
// read with broadcasting (an extent of 1 repeats).
struct AttentionBias {
    std::vector<float> values;  // empty: no mask, every bias is -0.0 and adding it changes nothing
    std::size_t batch_stride = 0;
    std::size_t query_stride = 0;
    std::size_t key_stride = 0;

    const float* at(std::size_t b, std::size_t q) const { return values.data() + b * batch_stride + q * query_stride; }
};

Result<AttentionBias, EncoderError> make_attention_bias(const std::optional<MaskTensor>& mask, std::size_t batch,
                                                        std::size_t n) {
    AttentionBias bias;
    if (!mask) return bias;
    const auto& shape = mask->shape;
    if (shape.size() != 2 && shape.size() != 3) return fail(error("Wrong shape for input_ids or attention_mask"));
    const std::size_t count = extent_product(shape);
    const std::size_t given = std::visit([](const auto& v) { return v.size(); }, mask->values);
    if (count != given) return fail(error("attention mask values do not match its shape"));
    // [b, n] is read as [b, 1, 1, n] and [b, n, n] as [b, 1, n, n] against the scores [b, h, n, n].
    const std::size_t mb = shape[0];
    const std::size_t mq = shape.size() == 3 ? shape[1] : 1;
    const std::size_t mk = shape.back();
    auto fits = [](std::size_t extent, std::size_t want) { return extent == want || extent == 1; };
    if (!fits(mb, batch) || !fits(mq, n) || !fits(mk, n))
        return fail(error("attention mask shape does not broadcast against the attention scores"));
    bias.values.resize(count);
    std::visit(
        [&](const auto& v) {
            for (std::size_t i = 0; i < count; ++i) {
                const float m = static_cast<float>(v[i]);
                bias.values[i] = (1.0f - m) * MASKED_BIAS;
            }
        },
        mask->values);
    // A stride of 0 repeats the one entry of a unit extent.
    bias.key_stride = mk == 1 ? 0 : 1;
    bias.query_stride = mq == 1 ? 0 : mk;
    bias.batch_stride = mb == 1 ? 0 : mq * mk;
    return bias;
}

// A float buffer kept between calls: it grows to the largest size asked of it and never
// shrinks, so a steady stream of requests faults no fresh page (a first touch costs about
// page_memory::FRESH_PAGE_TOUCH_MICROSECONDS per 4 KiB page: 11 % of a 512-token text when
// every call allocated its own). Buffers of 2 MiB and more are whole huge pages, 2 MiB-aligned
// and advised for them.
class WorkBuffer {
public:
    WorkBuffer() = default;
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    WorkBuffer(WorkBuffer&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    WorkBuffer& operator=(WorkBuffer&&) = delete;
    ~WorkBuffer() { page_memory::release(data_, capacity_ * sizeof(float)); }

    // Room for `count` floats; false when the memory cannot be had. Contents are not kept when
    // the buffer grows.
    bool reserve(std::size_t count) {
        if (count <= capacity_) return true;
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(float) - page_memory::HUGE_PAGE_BYTES) return false;
        std::size_t bytes = count * sizeof(float);
        if (bytes >= page_memory::HUGE_PAGE_BYTES) {
            bytes = (bytes + page_memory::HUGE_PAGE_BYTES - 1) / page_memory::HUGE_PAGE_BYTES * page_memory::HUGE_PAGE_BYTES;
        }
        void* p = page_memory::allocate(bytes);
        if (p == nullptr) return false;
        page_memory::release(data_, capacity_ * sizeof(float));
        data_ = static_cast<float*>(p);
        capacity_ = bytes / sizeof(float);
        return true;
    }
    float* data() { return data_; }

private:
    float* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// One or more sequences stored one after another: sequence s has rows [first[s], first[s] +
// length[s]) of every [rows, ..] buffer. Attention stays within a sequence; every other step
// works row by row, and each product element is its own chain, so a sequence's rows come out
// bit for bit as when it runs alone, while the weights are read once for all of them.
struct Sequences {
    std::vector<std::size_t> first;
    std::vector<std::size_t> length;
    std::vector<std::size_t> bias_row;  // the sequence's batch row in the attention bias
    std::size_t rows = 0;
    std::size_t longest = 0;
};

// The query rows of a layer: sequence s's first count[s] positions, computed after the keys and
// values of all its positions and left at rows [at[s], at[s] + count[s]) of the layer's output.
// Every layer computes every position in place (at = first, count = length), except that the
// last may compute fewer: when a pooling reduces each sequence, the rows it reads (pooling.h;
// position 0 alone for CLS), gathered one sequence after another. Every step after the attention
// works row by row, so the rows it computes have the bits they have among all the others. The
// rows move down only: at[s] <= first[s], and at[s] + count[s] <= at[s + 1].
struct QueryRows {
    std::vector<std::size_t> at;
    std::vector<std::size_t> count;
    std::size_t rows = 0;  // the sum of count
};

QueryRows every_position(const Sequences& seqs) { return QueryRows{seqs.first, seqs.length, seqs.rows}; }

// The rows `pooling` reads of each sequence (each of at least one position).
QueryRows pooled_rows(const Sequences& seqs, const PoolingRow& pooling) {
    QueryRows q;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        const std::size_t count = pooling.rows(seqs.length[s]);
        EMBED_CHECK(count >= 1 && count <= seqs.length[s]);
        q.at.push_back(q.rows);
        q.count.push_back(count);
        q.rows += count;
    }
    return q;
}

// ---- The working buffers ------------------------------------------------------------------

// The working buffers of the forward pass, one set per calling thread, kept between calls and
// sized for the largest call so far: all rows of a call (every sequence's positions), its
// longest sequence (n) and the members of the team that runs it.
struct Workspace {
    WorkBuffer x;         // [rows, H]   the layer input
    WorkBuffer qkv;       // [rows, 3A]  query | key | value per position (QkvLayout)
    WorkBuffer packed;    // every (sequence, head)'s keys and values, packed as product panels (KeyValuePanels)
    WorkBuffer context;   // [rows, A]   heads merged
    WorkBuffer residual;  // [query rows, H] the last layer's input rows for its query rows, when they move
    WorkBuffer y;         // [rows, H]
    WorkBuffer f;         // [rows, I]
    WorkBuffer scores;    // per member: one block of query rows' scores [QUERY_BLOCK, n]
    WorkBuffer type_row;  // per member: [H]

    static Workspace& of_this_thread() {
        thread_local Workspace workspace;
        return workspace;
    }
};

// Floats of one member's part of a per-member buffer of `floats`, rounded up to a cache line so
// that no two members write one line.
std::size_t member_stride(std::size_t floats) { return (floats + 15) / 16 * 16; }

// Where each (sequence, head)'s packed keys Kᵀ [d inner, n outputs] and values V [n inner, d
// outputs] lie in one half of Workspace::packed: sequence s's heads one after another from
// at[s], each its keys then its values. With more than one member, layers use two halves in
// turn: split by rows, a member may pack the next layer's keys while another still reads this
// layer's, with no barrier in between (the one after the packing keeps a member from getting two
// layers ahead). The calling thread alone needs one.
struct KeyValuePanels {
    std::vector<std::size_t> at;
    std::size_t floats = 0;  // in all

    static std::size_t key_floats(std::size_t n, std::size_t d) { return packed_panel_floats(d, n); }
    static std::size_t value_floats(std::size_t n, std::size_t d) { return packed_panel_floats(n, d); }
};

KeyValuePanels key_value_panels(const Sequences& seqs, const QkvLayout& layout) {
    KeyValuePanels kv;
    const std::size_t d = layout.head_size;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        kv.at.push_back(kv.floats);
        const std::size_t n = seqs.length[s];
        kv.floats += layout.heads * (KeyValuePanels::key_floats(n, d) + KeyValuePanels::value_floats(n, d));
    }
    return kv;
}

// ---- The steps: each computes one share of its work (rows, a block of a product, or heads) ---
// and knows nothing of the threads that run it.

// Half-open ranges of rows or heads.
using Range = WorkerTeam::Range;

// What every step of one call reads.
struct Pass {
    const KernelSet& kernels;
    const EncoderProducts& products;  // the kernel set's
    const PreparedEncoder& pe;
    const EncoderSettings& settings;
    Workspace& ws;
    const Sequences& seqs;
    const AttentionBias& bias;
    const KeyValuePanels& kv;
    const std::uint32_t* ids;
    const std::uint32_t* type_ids;
};

// One layer's part of a pass: its weights, its query rows, and where the residual of the
// attention's normalisation is read (X itself, or the rows gathered before X is overwritten).
struct LayerPass {
    const EncoderLayer& layer;
    const QueryRows& queries;
    bool moves_rows;  // some sequence's query rows lie elsewhere than its positions
    float* packed;    // this layer's half of Workspace::packed
};

// One member's share of a step, as the runner hands it over.
struct Share {
    Range rows;       // ROWS: its rows; otherwise every row of the step
    Range heads;      // HEADS: its heads; otherwise every head
    GemmBlock block;  // a product's block: its rows (ROWS) or its panels (PANELS), every column under HEADS
    bool leads = false;  // the member that does a step's serial odds and ends
    double part = 1;     // the part of the step's work that is this member's
};

void embed_row(const EmbeddingTable& table, std::uint32_t id, std::size_t hidden, float* out) {
    if (id == ZERO_ROW_ID) {
        std::fill(out, out + hidden, 0.0f);
        return;
    }
    std::memcpy(out, table.row(id), hidden * sizeof(float));
}

void add_in_place(float* y, const float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) y[i] = y[i] + x[i];
}

// The activation of `count` values of F, element by element.
void activate(const Pass& p, float* x, std::size_t count) {
    activation_kernel(p.settings.activation, p.kernels)(x, count);
}

// X rows = (word + type) + position for every position of every sequence among `rows`,
// positions counted from 0 in each, then the embedding layer normalisation.
void embed_rows(const Pass& p, Range rows, float* type_row) {
    const EncoderEmbeddings& e = p.pe.embeddings;
    const std::size_t hidden = p.pe.dims.H;
    const Sequences& seqs = p.seqs;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        const std::size_t begin = std::max(seqs.first[s], rows.begin);
        const std::size_t end = std::min(seqs.first[s] + seqs.length[s], rows.end);
        for (std::size_t r = begin; r < end; ++r) {
            float* row = p.ws.x.data() + r * hidden;
            embed_row(e.word, p.ids[r], hidden, row);
            embed_row(e.token_type, p.type_ids[r], hidden, type_row);
            add_in_place(row, type_row, hidden);
            add_in_place(row, e.position.row(r - seqs.first[s]), hidden);
        }
    }
    float* x = p.ws.x.data() + rows.begin * hidden;
    p.kernels.layer_normalize_rows(x, e.norm_weight.data(), e.norm_bias.data(),
                                   layer_norm_epsilon(p.settings.layer_norm_eps), x, rows.end - rows.begin, hidden);
}

// Block b of Y [rows, out] (row stride ldy) = X [rows, in] Wᵀ + bias: the product of the block's
// rows and panels (its panels are a packed matrix of their own), the bias added as it stores them.
void project(const GemmProducts& products, const GemmBlock& b, const float* x, std::size_t in, const float* packed_w,
             const float* bias, std::size_t out, float* y, std::size_t ldy) {
    if (b.empty()) return;
    const std::size_t m = b.row_end - b.row_begin;
    const std::size_t panel = b.column_begin / PANEL_WIDTH;
    products.rows(m).run(0, 1, x + b.row_begin * in, in, m, packed_w + panel * in * PANEL_WIDTH, in,
                         std::min(out, b.column_end) - b.column_begin, y + b.row_begin * ldy + b.column_begin, ldy,
                         bias + b.column_begin);
}

// The keys and values among block b of QKV, packed into their (sequence, head)'s panels: Kᵀ
// (element (c, j), key j's feature c, at (j / W) d W + c W + j mod W, W = PANEL_WIDTH) and V
// (element (j, c) at (c / W) n W + j W + c mod W), exactly as pack_panels lays them out, the
// padding past n (keys) or d (values) zeroed by the block that holds the last key or feature.
// Every element of QKV lies in one block, so the blocks of a step fill every panel once.
void pack_keys_and_values(const Pass& p, const LayerPass& lp, const GemmBlock& b) {
    if (b.empty()) return;
    const QkvLayout& layout = p.pe.qkv();
    const std::size_t d = layout.head_size;
    const std::size_t width = layout.width();
    const std::size_t stride = layout.stride();
    const Sequences& seqs = p.seqs;
    constexpr std::size_t W = PANEL_WIDTH;
    for (const QkvLayout::Part part : {QkvLayout::KEY, QkvLayout::VALUE}) {
        const std::size_t start = layout.offset(part, 0);
        const std::size_t lo = std::max(b.column_begin, start);
        const std::size_t hi = std::min(b.column_end, start + width);
        if (lo >= hi) continue;
        for (std::size_t s = 0; s < seqs.first.size(); ++s) {
            const std::size_t n = seqs.length[s];
            const std::size_t j0 = std::max(b.row_begin, seqs.first[s]);
            const std::size_t j1 = std::min(b.row_end, seqs.first[s] + n);
            if (j0 >= j1) continue;
            for (std::size_t head = (lo - start) / d; head * d + start < hi; ++head) {
                const std::size_t c0 = std::max(lo, start + head * d) - (start + head * d);
                const std::size_t c1 = std::min(hi, start + (head + 1) * d) - (start + head * d);
                float* keys = lp.packed + p.kv.at[s] +
                              head * (KeyValuePanels::key_floats(n, d) + KeyValuePanels::value_floats(n, d));
                float* values = keys + KeyValuePanels::key_floats(n, d);
                const float* src = p.ws.qkv.data() + start + head * d;
                const std::size_t k0 = j0 - seqs.first[s];
                const std::size_t k1 = j1 - seqs.first[s];
                if (part == QkvLayout::KEY) {
                    // Panel by panel, each feature's row of it written in order.
                    for (std::size_t j = k0; j < k1;) {
                        const std::size_t end = std::min(k1, (j / W + 1) * W);
                        float* panel = keys + (j / W) * d * W;
                        const float* from = src + (seqs.first[s] + j) * stride;
                        for (std::size_t c = c0; c < c1; ++c) {
                            float* to = panel + c * W + j % W;
                            for (std::size_t i = 0; i < end - j; ++i) to[i] = from[i * stride + c];
                        }
                        j = end;
                    }
                    if (k1 == n && n % W != 0) {
                        // Positions n .. the end of the last panel, in each feature's row of it.
                        for (std::size_t c = c0; c < c1; ++c)
                            std::fill_n(keys + (n / W) * d * W + c * W + n % W, W - n % W, 0.0f);
                    }
                } else {
                    // Each position's features, a run per panel.
                    for (std::size_t j = k0; j < k1; ++j) {
                        const float* from = src + (seqs.first[s] + j) * stride;
                        for (std::size_t c = c0; c < c1;) {
                            const std::size_t end = std::min(c1, (c / W + 1) * W);
                            std::memcpy(values + (c / W) * n * W + j * W + c % W, from + c, (end - c) * sizeof(float));
                            c = end;
                        }
                        if (c1 == d && d % W != 0)
                            std::fill_n(values + (d / W) * n * W + j * W + d % W, W - d % W, 0.0f);
                    }
                }
            }
        }
    }
}

// QKV [rows, 3A] = X Wqkvᵀ + bqkv for the share's block, or under HEADS for the query, key and
// value columns of its heads; then the keys and values of what it computed, packed. A layer that
// moves its query rows gathers them here, for its normalisation: X is only read until the
// attention, and overwritten after it.
void qkv_step(const Pass& p, const LayerPass& lp, const Share& share, bool by_rows, bool by_heads) {
    const QkvLayout& layout = p.pe.qkv();
    const std::size_t hidden = p.pe.dims.H;
    const std::size_t stride = layout.stride();
    auto one_block = [&](const GemmBlock& b) {
        project(p.products.qkv, b, p.ws.x.data(), hidden, lp.layer.qkv.data(), lp.layer.qkv_bias.data(), stride, p.ws.qkv.data(),
                stride);
        pack_keys_and_values(p, lp, b);
    };
    if (by_heads) {
        if (share.heads.begin < share.heads.end) {
            for (const QkvLayout::Part part : {QkvLayout::QUERY, QkvLayout::KEY, QkvLayout::VALUE})
                one_block({0, p.seqs.rows, layout.offset(part, share.heads.begin), layout.offset(part, share.heads.end)});
        }
    } else {
        one_block(share.block);
    }
    if (!lp.moves_rows) return;
    // By rows, the step before may still be writing the other members' rows of X: each member
    // gathers the query rows it wrote itself. Otherwise a barrier came before, and the leader
    // gathers them all.
    const Range mine = by_rows ? share.rows : share.leads ? Range{0, p.seqs.rows} : Range{0, 0};
    const QueryRows& q = lp.queries;
    for (std::size_t s = 0; s < p.seqs.first.size(); ++s) {
        const std::size_t begin = std::max(mine.begin, p.seqs.first[s]);
        const std::size_t end = std::min(mine.end, p.seqs.first[s] + q.count[s]);
        if (begin >= end) continue;
        std::memcpy(p.ws.residual.data() + (q.at[s] + begin - p.seqs.first[s]) * hidden, p.ws.x.data() + begin * hidden,
                    (end - begin) * hidden * sizeof(float));
    }
}

// C [m, n] = A [m, k] × packed B, all of it on this member (one member computes a whole head).
void gemm_here(const GemmProducts& products, const float* a, std::size_t lda, std::size_t m, const float* packed_b,
               std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    products.rows(m).run(0, 1, a, lda, m, packed_b, k, n, c, ldc);
}

// Self-attention of the query rows `rows` (numbered as lp.queries numbers them) for the heads
// `heads`: for each sequence and head, its query rows [i0, i1) go in blocks of QUERY_BLOCK
// through S = Q Kᵀ [block, n], the scale, the bias and the softmax, and C = P V [block, d] into
// the context rows (row stride A), so one block of scores exists at a time and stays in cache.
void attend(const Pass& p, const LayerPass& lp, Range rows, Range heads, float* scores) {
    const QkvLayout& layout = p.pe.qkv();
    const std::size_t d = layout.head_size;
    const std::size_t stride = layout.stride();
    const std::size_t width = layout.width();
    const QueryRows& queries = lp.queries;
    ScoreAdjustment adjust;
    adjust.scale = true;
    adjust.factor = score_scale(d);
    for (std::size_t s = 0; s < p.seqs.first.size(); ++s) {
        const std::size_t i0 = std::max(rows.begin, queries.at[s]);
        const std::size_t i1 = std::min(rows.end, queries.at[s] + queries.count[s]);
        if (i0 >= i1) continue;
        const std::size_t n = p.seqs.length[s];
        const float* qkv = p.ws.qkv.data() + p.seqs.first[s] * stride;
        for (std::size_t head = heads.begin; head < heads.end; ++head) {
            const float* keys = lp.packed + p.kv.at[s] +
                                head * (KeyValuePanels::key_floats(n, d) + KeyValuePanels::value_floats(n, d));
            const float* values = keys + KeyValuePanels::key_floats(n, d);
            const float* q = qkv + layout.offset(QkvLayout::QUERY, head);
            for (std::size_t q0 = i0 - queries.at[s]; q0 < i1 - queries.at[s]; q0 += QUERY_BLOCK) {
                const std::size_t block = std::min(QUERY_BLOCK, i1 - queries.at[s] - q0);
                gemm_here(p.products.scores, q + q0 * stride, stride, block, keys, d, n, scores, n);
                if (!p.bias.values.empty()) {
                    adjust.bias = p.bias.at(p.seqs.bias_row[s], q0);
                    adjust.bias_row_stride = p.bias.query_stride;
                    adjust.bias_key_stride = p.bias.key_stride;
                }
                p.kernels.attention_softmax(scores, block, n, adjust);
                gemm_here(p.products.context, scores, n, block, values, n, d,
                          p.ws.context.data() + (queries.at[s] + q0) * width + head * d, width);
            }
        }
    }
}

// X rows = layer_normalize(Y + R, gamma, beta) for `rows`: the residual R (X itself, or the
// gathered rows) added first, Y being the sublayer's output.
void add_and_normalise(const Pass& p, Range rows, const float* residual, std::span<const float> gamma,
                       std::span<const float> beta) {
    const std::size_t hidden = p.pe.dims.H;
    float* y = p.ws.y.data() + rows.begin * hidden;
    float* x = p.ws.x.data() + rows.begin * hidden;
    add_in_place(y, residual + rows.begin * hidden, (rows.end - rows.begin) * hidden);
    p.kernels.layer_normalize_rows(y, gamma.data(), beta.data(), layer_norm_epsilon(p.settings.layer_norm_eps), x,
                                   rows.end - rows.begin, hidden);
}

// ---- The schedule: a layer as a constant list of steps and how each splits ------------------

enum class Step : std::uint8_t {
    EMBED,             // X = embeddings, normalised                      (every position)
    QKV,               // QKV = X Wqkvᵀ + bqkv, keys and values packed   (every position)
    ATTEND,            // C = self-attention                              (query rows, from here on)
    ATTENTION_OUTPUT,  // Y = C Waᵀ + ba
    ATTENTION_NORM,    // X = norm(Y + X)
    INTERMEDIATE,      // F = activation(X Wiᵀ + bi)
    OUTPUT,            // Y = F Woᵀ + bo
    OUTPUT_NORM,       // X = norm(Y + X)
};

// How a step's work is shared among the members of a team.
enum class Split : std::uint8_t {
    ROWS,    // each member its own rows, as many as its measured speed earns it (work_balance.h)
    PANELS,  // a product's output panels (or its rows, when it has fewer panels than members), evenly
    HEADS,   // each member its own heads, of every sequence
};

// How a step of the list asks to be split; the runner settles it per layer from the row count and
// the team's size.
enum class SplitRule : std::uint8_t {
    ROWS,        // always by rows
    PRODUCT,     // by rows from ROW_SPLIT_ROWS_PER_MEMBER rows per member, by panels below
    QKV,         // as PRODUCT, but by heads rather than by panels when each head's columns are whole panels
    ATTENTION,   // by rows when the product after it splits by rows, by heads otherwise
};

struct ScheduledStep {
    Step step;
    SplitRule rule;
    // Under this split the step reads only what the same member wrote in the step before, when
    // that one was split alike over as many rows: then no barrier separates the two.
    bool row_local;
    bool head_local;
};

constexpr ScheduledStep EMBEDDING_STEP = {Step::EMBED, SplitRule::ROWS, false, false};
constexpr ScheduledStep LAYER_STEPS[] = {
    {Step::QKV, SplitRule::QKV, true, false},
    {Step::ATTEND, SplitRule::ATTENTION, false, true},  // by rows it reads every key and value
    {Step::ATTENTION_OUTPUT, SplitRule::PRODUCT, true, false},
    {Step::ATTENTION_NORM, SplitRule::ROWS, true, false},
    {Step::INTERMEDIATE, SplitRule::PRODUCT, true, false},
    {Step::OUTPUT, SplitRule::PRODUCT, true, false},
    {Step::OUTPUT_NORM, SplitRule::ROWS, true, false},
};

// From this many rows per member a product is split by rows rather than by panels: each member
// then streams all the weights, which costs little next to its share of the multiply-adds, and
// its output rows are the rows the row-wise steps around it give the same member, so they stay in
// its cache and need no barrier in between. Below, the weights stream dominates and each member
// streams only its own panels.
constexpr std::size_t ROW_SPLIT_ROWS_PER_MEMBER = 64;

// A step as the runner settled it for one layer.
struct SettledStep {
    Split split;
    std::size_t rows;  // the rows it covers
};

// The clock members time their shares of the steps with (the members' times are compared).
std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The team that runs one pass: the members of one region of the pool, or the calling thread
// alone. Every member walks the same schedule; at each step it computes its own share, and the
// members meet at a barrier only where a step may read what another member wrote in the step
// before: where the split changes, or the step reads beyond its own share (the attention by rows
// reads every key). A run of row-wise steps with no barrier reads and writes only its members'
// own rows, but for the packed keys and values, which alternate between two buffers. Since every
// element is computed by one member with the arithmetic it has on one thread, no bit depends on
// the team.
//
// Split by rows (from ROW_SPLIT_ROWS_PER_MEMBER rows per member) a layer has one barrier, before
// the attention; below, its products split by panels and every step but the attention after the
// query | key | value product (both by heads) begins with one.
class Runner {
public:
    // `every`: every position, the query rows of every layer but the last; `last`: the last
    // layer's, which `last_moves_rows` says lie elsewhere than their positions.
    // `balance` shares the rows of row-split steps; `work`, when given, receives this member's
    // work and time on every step.
    Runner(const Pass& pass, WorkerTeam* team, const QueryRows& every, const QueryRows& last, bool last_moves_rows,
           const WorkBalance& balance, WorkBalance::Work* work)
        : p_(pass),
          team_(team),
          every_(every),
          last_(last),
          last_moves_rows_(last_moves_rows),
          balance_(balance),
          work_(work) {}

    // The embedding step, then the layers' steps in order.
    void run() {
        run_step(EMBEDDING_STEP, nullptr);
        const std::size_t layers = p_.pe.layers.size();
        for (std::size_t l = 0; l < layers; ++l) {
            const bool last = l + 1 == layers;
            const LayerPass lp{p_.pe.layers[l], last ? last_ : every_, last && last_moves_rows_,
                               p_.ws.packed.data() + (members() > 1 ? l % 2 : 0) * p_.kv.floats};
            for (const ScheduledStep& step : LAYER_STEPS) run_step(step, &lp);
        }
    }

private:
    std::size_t index() const { return team_ != nullptr ? team_->index() : 0; }
    std::size_t members() const { return team_ != nullptr ? team_->size() : 1; }

    bool by_rows(std::size_t rows) const {
        return members() > 1 && rows >= ROW_SPLIT_ROWS_PER_MEMBER * members();
    }
    // Each head's query, key and value columns are whole panels, and every member has a head.
    bool heads_own_panels() const {
        const QkvLayout& layout = p_.pe.qkv();
        return members() > 1 && layout.head_size % PANEL_WIDTH == 0 && layout.heads >= members();
    }

    SettledStep settle(const ScheduledStep& step, const LayerPass* lp) const {
        const std::size_t rows = step.step == Step::EMBED || step.step == Step::QKV ? p_.seqs.rows : lp->queries.rows;
        switch (step.rule) {
            case SplitRule::ROWS: return {Split::ROWS, rows};
            case SplitRule::PRODUCT: return {by_rows(rows) ? Split::ROWS : Split::PANELS, rows};
            case SplitRule::QKV:
                if (by_rows(rows)) return {Split::ROWS, rows};
                return {heads_own_panels() ? Split::HEADS : Split::PANELS, rows};
            case SplitRule::ATTENTION: return {by_rows(rows) ? Split::ROWS : Split::HEADS, rows};
        }
        return {Split::PANELS, rows};
    }

    // This member's part of `count` rows, as the balance shares them: the same for every step of
    // a pass over as many.
    Range balanced(std::size_t count) const {
        return team_ != nullptr ? balance_.share(index(), members(), count) : Range{0, count};
    }
    static double part_of(Range r, std::size_t count) {
        return count > 0 ? static_cast<double>(r.end - r.begin) / static_cast<double>(count) : 0.0;
    }

    // This member's share of a product [rows, out] × [out, in] under `split`.
    Share product_share(const SettledStep& s, std::size_t in, std::size_t out) const {
        Share share = base_share(s);
        if (s.split == Split::ROWS) {
            share.block = {share.rows.begin, share.rows.end, 0, share.rows.begin < share.rows.end ? out : 0};
            return share;
        }
        const std::size_t parts = gemm_parts(s.rows, out, in, members());
        share.block = gemm_block_extent(index(), parts, s.rows, out);
        const GemmBlock& b = share.block;
        share.part = b.empty() ? 0.0
                               : static_cast<double>((b.row_end - b.row_begin) * (b.column_end - b.column_begin)) /
                                     static_cast<double>(s.rows * out);
        return share;
    }

    Share base_share(const SettledStep& s) const {
        Share share;
        const std::size_t heads = p_.pe.qkv().heads;
        share.rows = s.split == Split::ROWS ? balanced(s.rows) : Range{0, s.rows};
        share.heads = s.split == Split::HEADS && team_ != nullptr ? team_->share(heads) : Range{0, heads};
        share.leads = index() == 0;
        share.part = s.split == Split::ROWS ? part_of(share.rows, s.rows) : part_of(share.heads, heads);
        return share;
    }

    void run_step(const ScheduledStep& step, const LayerPass* lp) {
        const SettledStep now = settle(step, lp);
        if (started_) {
            const bool local = now.split == before_.split &&
                               ((now.split == Split::ROWS && step.row_local && now.rows == before_.rows) ||
                                (now.split == Split::HEADS && step.head_local));
            if (!local && team_ != nullptr) team_->barrier();
        }
        started_ = true;
        before_ = now;
        if (work_ == nullptr) {
            run_share(step, now, lp);
            return;
        }
        const std::uint64_t start = monotonic_ns();
        work_->work += run_share(step, now, lp) * multiply_adds(step.step, now.rows);
        work_->busy_ns += monotonic_ns() - start;
    }

    // About how many multiply-adds (or element operations) a step over `rows` rows costs in all:
    // what makes members' times on steps of different kinds comparable.
    double multiply_adds(Step step, std::size_t rows) const {
        const double r = static_cast<double>(rows);
        const double hidden = static_cast<double>(p_.pe.dims.H);
        const double inter = static_cast<double>(p_.pe.dims.I);
        const double width = static_cast<double>(p_.pe.qkv().width());
        switch (step) {
            case Step::EMBED:
            case Step::ATTENTION_NORM:
            case Step::OUTPUT_NORM: return r * hidden;
            case Step::QKV: return r * hidden * static_cast<double>(p_.pe.qkv().stride());
            case Step::ATTEND: return 2 * r * static_cast<double>(p_.seqs.longest) * width;
            case Step::ATTENTION_OUTPUT: return r * width * hidden;
            case Step::INTERMEDIATE:
            case Step::OUTPUT: return r * hidden * inter;
        }
        return 0;
    }

    // Runs this member's share of the step; returns the part of the step's work it was.
    double run_share(const ScheduledStep& step, const SettledStep& now, const LayerPass* lp) {
        const std::size_t hidden = p_.pe.dims.H;
        const std::size_t inter = p_.pe.dims.I;
        Workspace& ws = p_.ws;
        switch (step.step) {
            case Step::EMBED: {
                const Share share = base_share(now);
                embed_rows(p_, share.rows, ws.type_row.data() + index() * member_stride(hidden));
                return share.part;
            }
            case Step::QKV: {
                const Share share = product_share(now, hidden, p_.pe.qkv().stride());
                qkv_step(p_, *lp, share, now.split == Split::ROWS, now.split == Split::HEADS);
                return share.part;
            }
            case Step::ATTEND: {
                const Share share = base_share(now);
                const std::size_t scores = member_stride(std::min(QUERY_BLOCK, p_.seqs.longest) * p_.seqs.longest);
                attend(p_, *lp, share.rows, share.heads, ws.scores.data() + index() * scores);
                return share.part;
            }
            case Step::ATTENTION_OUTPUT: {
                const std::size_t width = p_.pe.qkv().width();
                const Share share = product_share(now, width, hidden);
                project(p_.products.attention_output, share.block, ws.context.data(), width,
                        lp->layer.attention_output.data(), lp->layer.attention_output_bias.data(), hidden, ws.y.data(),
                        hidden);
                return share.part;
            }
            case Step::ATTENTION_NORM: {
                const Share share = base_share(now);
                add_and_normalise(p_, share.rows, lp->moves_rows ? ws.residual.data() : ws.x.data(),
                                  lp->layer.attention_norm_weight, lp->layer.attention_norm_bias);
                return share.part;
            }
            case Step::INTERMEDIATE: {
                const Share share = product_share(now, hidden, inter);
                const GemmBlock& b = share.block;
                project(p_.products.intermediate, b, ws.x.data(), hidden, lp->layer.intermediate.data(), lp->layer.intermediate_bias.data(),
                        inter, ws.f.data(), inter);
                // The activation of the block this member has just written, while it is in cache.
                for (std::size_t r = b.row_begin; r < b.row_end; ++r)
                    activate(p_, ws.f.data() + r * inter + b.column_begin, b.column_end - b.column_begin);
                return share.part;
            }
            case Step::OUTPUT: {
                const Share share = product_share(now, inter, hidden);
                project(p_.products.output, share.block, ws.f.data(), inter, lp->layer.output.data(),
                        lp->layer.output_bias.data(), hidden, ws.y.data(), hidden);
                return share.part;
            }
            case Step::OUTPUT_NORM: {
                const Share share = base_share(now);
                add_and_normalise(p_, share.rows, ws.x.data(), lp->layer.output_norm_weight, lp->layer.output_norm_bias);
                return share.part;
            }
        }
        return 0;
    }

    const Pass& p_;
    WorkerTeam* team_;
    const QueryRows& every_;
    const QueryRows& last_;
    bool last_moves_rows_;
    const WorkBalance& balance_;
    WorkBalance::Work* work_;
    bool started_ = false;
    SettledStep before_{};  // the step this member ran last
};

// Room in the workspace for a call over `seqs` on `members` members; false when the memory
// cannot be had.
bool reserve_workspace(const PreparedEncoder& pe, Workspace& ws, const Sequences& seqs, const KeyValuePanels& kv,
                       std::size_t query_rows, bool moves_rows, std::size_t members) {
    const std::size_t rows = seqs.rows;
    const std::size_t n = seqs.longest;
    const QkvLayout& layout = pe.qkv();
    bool room = ws.x.reserve(rows * pe.dims.H) && ws.y.reserve(rows * pe.dims.H) &&
                ws.type_row.reserve(members * member_stride(pe.dims.H));
    if (pe.layers.empty()) return room;
    return room && ws.qkv.reserve(rows * layout.stride()) && ws.packed.reserve((members > 1 ? 2 : 1) * kv.floats) &&
           ws.context.reserve(rows * layout.width()) && ws.f.reserve(rows * pe.dims.I) &&
           (!moves_rows || ws.residual.reserve(query_rows * pe.dims.H)) &&
           ws.scores.reserve(members * member_stride(std::min(QUERY_BLOCK, n) * n));
}

// The embedding stage and every layer. ids and type_ids hold one entry per row. `wanted`: the
// rows of each sequence the caller wants (its first positions, from position 0), which the last
// layer computes as its query rows (every layer before computes every position). Then, on the
// calling thread, take(s, rows) for each sequence s with its wanted rows, [wanted.count[s], H].
template <class Take>
Status<EncoderError> run_encoder(const KernelSet& kernels, WorkerPool& pool, const TextEncoder& encoder,
                                 const Sequences& seqs, const std::uint32_t* ids, const std::uint32_t* type_ids,
                                 const AttentionBias& bias, const QueryRows& wanted, const Take& take) {
    const PreparedEncoder& pe = encoder.prepared();
    const EncoderProducts* products = pe.products_for(kernels);
    if (products == nullptr) return fail(error(std::string("the ") + kernels.name + " kernel set does not run here"));
    Workspace& ws = Workspace::of_this_thread();
    const QueryRows every = every_position(seqs);
    bool moves_rows = false;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) moves_rows = moves_rows || wanted.at[s] != seqs.first[s];
    const KeyValuePanels kv = key_value_panels(seqs, pe.qkv());
    if (!reserve_workspace(pe, ws, seqs, kv, wanted.rows, moves_rows, pool.size()))
        return fail(error("out of memory for the working buffers"));
    const Pass pass{kernels, *products, pe, encoder.settings(), ws, seqs, bias, kv, ids, type_ids};

    // Every step, on the calling thread alone or on every member of one region of the pool.
    // Nothing in here allocates or throws: the workspace and the query rows are made above, on the
    // calling thread (an exception on a pool worker would end the process).
    WorkBalance& balance = WorkBalance::of_this_thread();
    if (pool.size() <= 1) {
        Runner(pass, nullptr, every, wanted, moves_rows, balance, nullptr).run();
    } else {
        // Each member's work and time, for the row shares of the calls after this one.
        std::array<WorkBalance::Work, WorkBalance::MAX_MEMBERS> work{};
        const bool measured = pool.size() <= work.size();
        pool.run([&](WorkerTeam& team) noexcept {
            Runner(pass, &team, every, wanted, moves_rows, balance, measured ? &work[team.index()] : nullptr).run();
        });
        if (measured) balance.observe(std::span<const WorkBalance::Work>(work.data(), pool.size()));
    }
    // The last layer left the wanted rows where `wanted` puts them; without layers, X holds every
    // position.
    const std::size_t hidden = pe.dims.H;
    const QueryRows& held = pe.layers.empty() ? every : wanted;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        EMBED_CHECK(wanted.count[s] <= seqs.length[s]);
        take(s, static_cast<const float*>(ws.x.data() + held.at[s] * hidden));
    }
    return Ok{};
}

// ---- The one check of every call's input -------------------------------------------------

// The type ids of one sequence: one per token id, or all zero (what the embedding pipeline sends,
// without building them).
struct TypeIds {
    std::span<const std::uint32_t> given;
    bool all_zero = false;
};

// One sequence of a call as the check sees it.
struct SequenceInput {
    std::span<const std::uint32_t> ids;
    TypeIds types;
};

// What a call needs of each sequence: every position (encoder_forward, where an empty sequence
// gives an empty result), or its pooled vector (the pipeline: a sequence without positions has
// nothing to pool).
enum class Wanted { EVERY_POSITION, POOLED };

bool is_table(const EmbeddingTable& t, std::size_t hidden) { return t.columns == hidden; }

// Every check of an encoder call's input, made by every entry (encoder_forward, check_sequence,
// encoder_pooled, and through them the pipeline) before anything is computed, so that
// no path can skip one another path makes:
//   the model   with layers, at least one head and A == H; the three tables [rows, H];
//   a sequence  empty only when every position is wanted; n <= M; every token id < V and every
//               type id < T (4294967295 excepted: a row of zeros), all-zero type ids included,
//               so that a table of no rows refuses them; given type ids one per token id.
// sequence_at(s) gives sequence s of `count`.
template <class SequenceAt>
Status<EncoderError> check_input(const TextEncoder& encoder, std::size_t count, const SequenceAt& sequence_at,
                                 Wanted wanted) {
    const PreparedEncoder& pe = encoder.prepared();
    const EncoderEmbeddings& e = pe.embeddings;
    if (!pe.layers.empty()) {
        if (pe.dims.heads == 0) return fail(error("no attention heads"));
        if (pe.dims.A != pe.dims.H) return fail(error("attention width differs from the hidden size"));
    }
    if (!is_table(e.word, pe.dims.H) || !is_table(e.position, pe.dims.H) || !is_table(e.token_type, pe.dims.H))
        return fail(error("an embedding table is not of the hidden width"));
    const std::size_t vocab = e.word.rows;
    const std::size_t types = e.token_type.rows;
    const std::size_t positions = e.position.rows;
    for (std::size_t s = 0; s < count; ++s) {
        const SequenceInput seq = sequence_at(s);
        const std::size_t n = seq.ids.size();
        if (n == 0 && wanted == Wanted::POOLED) return fail(error("empty sequence"));
        if (n > positions) return fail(error("sequence longer than the position table"));
        for (std::uint32_t id : seq.ids)
            if (id != ZERO_ROW_ID && id >= vocab) return fail(error("token id outside the word table"));
        if (seq.types.all_zero) {
            if (n > 0 && types == 0) return fail(error("type id outside the token type table"));
        } else {
            if (seq.types.given.size() != n) return fail(error("type ids differ in number from the token ids"));
            for (std::uint32_t id : seq.types.given)
                if (id != ZERO_ROW_ID && id >= types) return fail(error("type id outside the token type table"));
        }
    }
    return Ok{};
}

// a * b, or nullopt when it does not fit.
std::optional<std::size_t> product(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
    return a * b;
}

// Running out of memory is a failure like any other: every allocation of a call happens on the
// calling thread, before the parallel region (which allocates nothing), inside
// out_of_memory_is_an_error (common/result.h) with this failure.
EncoderError out_of_memory() { return error("out of memory"); }

Result<HiddenStates, EncoderError> forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                           const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                           WorkerPool& pool, const KernelSet& kernels) {
    if (token_ids.shape.size() != 2) return fail(error("token ids must be two-dimensional"));
    if (extent_product(token_ids.shape) != token_ids.values.size())
        return fail(error("token id values do not match their shape"));
    if (type_ids.shape != token_ids.shape || type_ids.values.size() != token_ids.values.size())
        return fail(error("type ids differ in shape from the token ids"));
    const std::size_t batch = token_ids.shape[0];
    const std::size_t n = token_ids.shape[1];
    const auto row = [&](std::size_t b) {
        return SequenceInput{token_ids.values.subspan(b * n, n), TypeIds{type_ids.values.subspan(b * n, n), false}};
    };
    if (auto checked = check_input(encoder, batch, row, Wanted::EVERY_POSITION); !checked)
        return fail(std::move(checked).error());
    auto bias = make_attention_bias(mask, batch, n);
    if (!bias) return fail(std::move(bias).error());

    HiddenStates out;
    out.batch = batch;
    out.positions = n;
    out.hidden = encoder.prepared().dims.H;
    const auto count = product(batch * n, out.hidden);
    if (!count) return fail(error("out of memory"));
    out.values.resize(*count);
    if (batch * n == 0) return out;
    // The batch rows run together: each is its own sequence.
    Sequences seqs;
    for (std::size_t b = 0; b < batch; ++b) {
        seqs.first.push_back(b * n);
        seqs.length.push_back(n);
        seqs.bias_row.push_back(b);
    }
    seqs.rows = batch * n;
    seqs.longest = n;
    const QueryRows every = every_position(seqs);
    float* values = out.values.data();
    const auto take = [&](std::size_t s, const float* rows) {
        std::memcpy(values + every.at[s] * out.hidden, rows, every.count[s] * out.hidden * sizeof(float));
    };
    if (auto run = run_encoder(kernels, pool, encoder, seqs, token_ids.values.data(), type_ids.values.data(), *bias,
                               every, take);
        !run)
        return fail(std::move(run).error());
    return out;
}

Result<std::vector<float>, EncoderError> pooled(const TextEncoder& encoder,
                                                const std::vector<std::vector<std::uint32_t>>& sequences,
                                                WorkerPool& pool) {
    const auto sequence = [&](std::size_t s) { return SequenceInput{sequences[s], TypeIds{{}, true}}; };
    if (auto checked = check_input(encoder, sequences.size(), sequence, Wanted::POOLED); !checked)
        return fail(std::move(checked).error());
    Sequences seqs;
    std::vector<std::uint32_t> ids;
    for (const auto& seq : sequences) {
        seqs.first.push_back(seqs.rows);
        seqs.length.push_back(seq.size());
        seqs.bias_row.push_back(0);
        seqs.rows += seq.size();
        seqs.longest = std::max(seqs.longest, seq.size());
        ids.insert(ids.end(), seq.begin(), seq.end());
    }
    const std::size_t hidden = encoder.prepared().dims.H;
    const auto count = product(sequences.size(), hidden);
    if (!count) return fail(error("out of memory"));
    std::vector<float> vectors(*count);
    if (sequences.empty()) return vectors;
    const std::vector<std::uint32_t> type_ids(seqs.rows, 0u);
    // The one place a sequence's rows become its vector.
    const PoolingRow& pooling = pooling_row(encoder.settings().pooling);
    const QueryRows wanted = pooled_rows(seqs, pooling);
    const auto take = [&](std::size_t s, const float* rows) {
        pooling.reduce(rows, wanted.count[s], hidden, vectors.data() + s * hidden);
    };
    if (auto run = run_encoder(*encoder.prepared().kernels, pool, encoder, seqs, ids.data(), type_ids.data(),
                               AttentionBias{}, wanted, take);
        !run)
        return fail(std::move(run).error());
    return vectors;
}

}  // namespace

Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                   const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                                   WorkerPool& pool) {
    return encoder_forward_on(encoder, token_ids, type_ids, mask, pool, *encoder.prepared().kernels);
}

Result<HiddenStates, EncoderError> encoder_forward_on(const TextEncoder& encoder, const IdTensor& token_ids,
                                                      const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                                      WorkerPool& pool, const KernelSet& kernels) {
    return out_of_memory_is_an_error([&] { return forward(encoder, token_ids, type_ids, mask, pool, kernels); },
                                     out_of_memory);
}

Status<EncoderError> check_sequence(const TextEncoder& encoder, std::span<const std::uint32_t> ids) {
    return out_of_memory_is_an_error(
        [&]() -> Status<EncoderError> {
            const auto sequence = [&](std::size_t) { return SequenceInput{ids, TypeIds{{}, true}}; };
            return check_input(encoder, 1, sequence, Wanted::POOLED);
        },
        out_of_memory);
}

Result<std::vector<float>, EncoderError> encoder_pooled(const TextEncoder& encoder,
                                                        const std::vector<std::vector<std::uint32_t>>& sequences,
                                                        WorkerPool& pool) {
    return out_of_memory_is_an_error([&] { return pooled(encoder, sequences, pool); }, out_of_memory);
}
