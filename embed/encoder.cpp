// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "embed/encoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/checked.h"
#include "common/page_memory.h"
#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
#include "embed/kernels/gemm_product.h"
#include "embed/kernels/kernel_set.h"
#include "embed/prepared_encoder.h"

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
// last may compute fewer: when only each sequence's first position is wanted, position 0 alone,
// gathered to row s (the position-0 shortcut). Every step after the attention works row by row,
// so the rows it computes have the bits they have among all the others. The rows move down
// only: at[s] <= first[s], and at[s] + count[s] <= at[s + 1].
struct QueryRows {
    std::vector<std::size_t> at;
    std::vector<std::size_t> count;
    std::size_t rows = 0;  // the sum of count
};

QueryRows every_position(const Sequences& seqs) { return QueryRows{seqs.first, seqs.length, seqs.rows}; }

QueryRows first_position(const Sequences& seqs) {
    QueryRows q;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        q.at.push_back(s);
        q.count.push_back(1);
    }
    q.rows = seqs.first.size();
    return q;
}

// One head's attention scratch: its keys and values packed as product panels, and one block of
// query rows' scores.
struct HeadScratch {
    WorkBuffer keys;    // packed panels: [d inner, n outputs]
    WorkBuffer values;  // packed panels: [n inner, d outputs]
    WorkBuffer scores;  // [QUERY_BLOCK, n]
};

// The working buffers of the forward pass, one set per calling thread, kept between calls and
// sized for the largest call so far: all rows of a call (every sequence's positions) and its
// longest sequence (n).
struct Workspace {
    WorkBuffer x;                   // [rows, H]   the layer input
    WorkBuffer qkv;                 // [rows, 3A]  query | key | value per position (QkvLayout)
    WorkBuffer context;             // [rows, A]   heads merged
    WorkBuffer y;                   // [rows, H]
    WorkBuffer f;                   // [rows, I]
    WorkBuffer type_row;            // [members, H]  one row per member
    std::vector<HeadScratch> heads;  // one per member

    static Workspace& of_this_thread() {
        thread_local Workspace workspace;
        return workspace;
    }
};

// What every step of one call reads.
struct Forward {
    const KernelSet& kernels;
    const EncoderProducts& products;  // the kernel set's
    const PreparedEncoder& pe;
    const EncoderSettings& settings;
    Workspace& ws;
};

// The threads that run one forward pass: the members of one region of the pool, or the calling
// thread alone. Every member runs every step; within a step each computes its own share of the
// rows, blocks or heads, and the members meet at a barrier before a step reads what another
// member wrote. So a pass hands work over once, not once per product, and since every element
// is computed by one member with the arithmetic it has on one thread, no bit depends on the
// number of members.
class Crew {
public:
    Crew() = default;
    explicit Crew(WorkerTeam& team) : team_(&team) {}
    std::size_t index() const { return team_ != nullptr ? team_->index() : 0; }
    std::size_t size() const { return team_ != nullptr ? team_->size() : 1; }
    bool leads() const { return index() == 0; }
    // This member's contiguous part of `count` items.
    WorkerTeam::Range share(std::size_t count) const {
        return team_ != nullptr ? team_->share(count) : WorkerTeam::Range{0, count};
    }
    // This member's rows of a row-wise step: whole blocks of ROW_BLOCK rows (ROW_KERNEL_BLOCK_ROWS,
    // kernel_set.h). Every row-wise step splits rows alike, so one that reads only the rows the
    // step before wrote needs no barrier between them.
    WorkerTeam::Range rows(std::size_t count) const {
        const auto blocks = share((count + ROW_BLOCK - 1) / ROW_BLOCK);
        return {std::min(blocks.begin * ROW_BLOCK, count), std::min(blocks.end * ROW_BLOCK, count)};
    }
    void barrier() const {
        if (team_ != nullptr) team_->barrier();
    }

private:
    static constexpr std::size_t ROW_BLOCK = ROW_KERNEL_BLOCK_ROWS;
    WorkerTeam* team_ = nullptr;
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
void activate(const Forward& fw, float* x, std::size_t count) {
    switch (fw.settings.activation) {
        case Activation::GELU_ERF: fw.kernels.gelu_erf(x, count); return;
        case Activation::GELU_TANH: gelu_tanh_form(x, count); return;
        case Activation::RELU: relu_form(x, count); return;
    }
}

// From this many rows per member a projection is split by rows rather than by panels: each
// member then streams all the weights, which costs little next to its share of the
// multiply-adds, and its output rows are the rows the row-wise steps around it give the same
// member, so they stay in its cache and need no barrier in between. Below, the weights stream
// dominates and each member streams only its own panels.
constexpr std::size_t ROW_SPLIT_ROWS_PER_MEMBER = 64;

bool split_by_rows(const Crew& crew, std::size_t rows) {
    return crew.size() > 1 && rows >= ROW_SPLIT_ROWS_PER_MEMBER * crew.size();
}

// Y [rows, out] = X [rows, in] Wᵀ + b: this member's block of the product, its bias added.
// Split by rows (crew.rows) or by panels, as split_by_rows says. Returns the block, for a step
// that goes on with it before the barrier.
GemmBlock project_share(const Crew& crew, const GemmProducts& products, const float* x, std::size_t rows,
                        std::size_t in, const float* packed_w, const float* bias, std::size_t out, float* y) {
    const GemmProduct& product = products.rows(rows);
    if (split_by_rows(crew, rows)) {
        const auto mine = crew.rows(rows);
        project_block(product, 0, 1, x + mine.begin * in, mine.end - mine.begin, in, packed_w, bias, out,
                      y + mine.begin * out);
        return {mine.begin, mine.end, 0, mine.begin < mine.end ? out : 0};
    }
    const std::size_t parts = gemm_parts(rows, out, in, crew.size());
    project_block(product, crew.index(), parts, x, rows, in, packed_w, bias, out, y);
    return gemm_block_extent(crew.index(), parts, rows, out);
}

// C [m, n] = A [m, k] × packed B, all of it on this member (one member computes a whole head).
void gemm_here(const GemmProducts& products, const float* a, std::size_t lda, std::size_t m, const float* packed_b,
               std::size_t k, std::size_t n, float* c, std::size_t ldc) {
    products.rows(m).run(0, 1, a, lda, m, packed_b, k, n, c, ldc);
}

// One head of one sequence: Q, K, V are [n, d] slices of the qkv rows (row stride 3A); the first
// `queries` query rows go in blocks of QUERY_BLOCK through S = Q Kᵀ [block, n], the scale, the
// bias and the softmax, and C = P V [block, d] into `context` (row stride A), so one block of
// scores exists at a time and stays in cache between the three steps.
void attend_head(const Forward& fw, const AttentionBias& bias, std::size_t bias_row, const float* qkv,
                 std::size_t n, std::size_t queries, std::size_t head, float* context, HeadScratch& scratch) {
    const QkvLayout& layout = fw.pe.qkv;
    const std::size_t d = layout.head_size;
    const std::size_t stride = layout.stride();
    const float* q = qkv + layout.offset(QkvLayout::QUERY, head);
    // Kᵀ [d, n] (element (p, j) is key j's feature p) and V [n, d], each with the qkv row stride.
    pack_panels(qkv + layout.offset(QkvLayout::KEY, head), 1, stride, d, n, scratch.keys.data());
    pack_panels(qkv + layout.offset(QkvLayout::VALUE, head), stride, 1, n, d, scratch.values.data());
    ScoreAdjustment adjust;
    adjust.scale = true;
    adjust.factor = score_scale(d);
    for (std::size_t q0 = 0; q0 < queries; q0 += QUERY_BLOCK) {
        const std::size_t rows = std::min(QUERY_BLOCK, queries - q0);
        float* s = scratch.scores.data();
        gemm_here(fw.products.scores, q + q0 * stride, stride, rows, scratch.keys.data(), d, n, s, n);
        if (!bias.values.empty()) {
            adjust.bias = bias.at(bias_row, q0);
            adjust.bias_row_stride = bias.query_stride;
            adjust.bias_key_stride = bias.key_stride;
        }
        fw.kernels.attention_softmax(s, rows, n, adjust);
        gemm_here(fw.products.context, s, n, rows, scratch.values.data(), n, d, context + q0 * layout.width() + head * d,
                  layout.width());
    }
}

// Self-attention of every sequence: sequence s's rows of QKV [n, 3A] in, its query rows of C
// [count, A] out, at the rows `queries` gives it. The (sequence, head) pairs are independent and
// shared out among the members, each with its own scratch.
void self_attention(const Forward& fw, const Crew& crew, const Sequences& seqs, const QueryRows& queries,
                    const AttentionBias& bias) {
    const std::size_t heads = fw.pe.qkv.heads;
    const std::size_t stride = fw.pe.qkv.stride();
    const std::size_t width = fw.pe.qkv.width();
    const auto mine = crew.share(seqs.first.size() * heads);
    for (std::size_t item = mine.begin; item < mine.end; ++item) {
        const std::size_t s = item / heads;
        const float* qkv = fw.ws.qkv.data() + seqs.first[s] * stride;
        float* context = fw.ws.context.data() + queries.at[s] * width;
        attend_head(fw, bias, seqs.bias_row[s], qkv, seqs.length[s], queries.count[s], item % heads, context,
                    fw.ws.heads[crew.index()]);
    }
}

// X [rows, H] = (word + type) + position for every position of every sequence, positions counted
// from 0 in each, then the embedding layer normalisation.
void embedding_sums(const Forward& fw, const Crew& crew, const Sequences& seqs, const std::uint32_t* ids,
                    const std::uint32_t* type_ids) {
    const EncoderEmbeddings& e = fw.pe.embeddings;
    const std::size_t hidden = fw.pe.hidden;
    float* type_row = fw.ws.type_row.data() + crew.index() * hidden;
    const auto mine = crew.rows(seqs.rows);
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        const std::size_t begin = std::max(seqs.first[s], mine.begin);
        const std::size_t end = std::min(seqs.first[s] + seqs.length[s], mine.end);
        for (std::size_t r = begin; r < end; ++r) {
            float* row = fw.ws.x.data() + r * hidden;
            embed_row(e.word, ids[r], hidden, row);
            embed_row(e.token_type, type_ids[r], hidden, type_row);
            add_in_place(row, type_row, hidden);
            add_in_place(row, e.position.row(r - seqs.first[s]), hidden);
        }
    }
    float* x = fw.ws.x.data() + mine.begin * hidden;
    fw.kernels.layer_normalize_rows(x, e.norm_weight.data(), e.norm_bias.data(),
                                    layer_norm_epsilon(fw.settings.layer_norm_eps), x, mine.end - mine.begin, hidden);
}

// X [rows, H] = layer_normalize(Y + X, gamma, beta): the residual added first, Y [rows, H] being
// the sublayer's output.
void add_and_normalise(const Forward& fw, const Crew& crew, std::size_t rows, std::span<const float> gamma,
                       std::span<const float> beta) {
    const std::size_t hidden = fw.pe.hidden;
    const auto mine = crew.rows(rows);
    float* y = fw.ws.y.data() + mine.begin * hidden;
    float* x = fw.ws.x.data() + mine.begin * hidden;
    add_in_place(y, x, (mine.end - mine.begin) * hidden);
    fw.kernels.layer_normalize_rows(y, gamma.data(), beta.data(), layer_norm_epsilon(fw.settings.layer_norm_eps), x,
                                    mine.end - mine.begin, hidden);
}

// F [rows, I] = activation(X Wiᵀ + bi); Y [rows, H] = F Woᵀ + bo.
void feed_forward(const Forward& fw, const Crew& crew, std::size_t rows, const EncoderLayer& layer) {
    const std::size_t hidden = fw.pe.hidden;
    const std::size_t inter = fw.pe.intermediate;
    float* f = fw.ws.f.data();
    const GemmBlock b = project_share(crew, fw.products.intermediate, fw.ws.x.data(), rows, hidden, layer.intermediate.data(),
                                      layer.intermediate_bias.data(), inter, f);
    // The activation of the block this member has just written, while it is in cache.
    for (std::size_t r = b.row_begin; r < b.row_end; ++r)
        activate(fw, f + r * inter + b.column_begin, b.column_end - b.column_begin);
    // Split by rows, the output projection reads only the rows of F this member wrote.
    if (!split_by_rows(crew, rows)) crew.barrier();
    project_share(crew, fw.products.output, f, rows, inter, layer.output.data(), layer.output_bias.data(), hidden, fw.ws.y.data());
}

// One layer over X [rows, H], every position of every sequence: QKV [rows, 3A] = X Wqkvᵀ + bqkv;
// C = self-attention of each sequence, for its query rows; then, over those rows alone (the rows
// of X moved to where `queries` puts them), Y = C Waᵀ + ba; X = norm(Y + X); Y = feed-forward(X);
// X = norm(Y + X).
void encoder_layer(const Forward& fw, const Crew& crew, const Sequences& seqs, const QueryRows& queries,
                   const AttentionBias& bias, const EncoderLayer& layer) {
    const std::size_t hidden = fw.pe.hidden;
    const std::size_t width = fw.pe.qkv.width();
    const std::size_t stride = fw.pe.qkv.stride();
    project_share(crew, fw.products.qkv, fw.ws.x.data(), seqs.rows, hidden, layer.qkv.data(), layer.qkv_bias.data(), stride,
                  fw.ws.qkv.data());
    crew.barrier();
    self_attention(fw, crew, seqs, queries, bias);
    // The rows of X the steps below add to their query rows, moved down in order so that none is
    // overwritten before it is moved; nothing reads X during the attention.
    if (crew.leads()) {
        for (std::size_t s = 0; s < seqs.first.size(); ++s) {
            if (queries.at[s] == seqs.first[s]) continue;
            std::memmove(fw.ws.x.data() + queries.at[s] * hidden, fw.ws.x.data() + seqs.first[s] * hidden,
                         queries.count[s] * hidden * sizeof(float));
        }
    }
    const std::size_t rows = queries.rows;
    crew.barrier();
    // Split by rows, each step below reads only the rows this member wrote in the step before
    // (the next layer's first projection included), so only panel splits need the barriers.
    const bool own_rows = split_by_rows(crew, rows);
    project_share(crew, fw.products.attention_output, fw.ws.context.data(), rows, width, layer.attention_output.data(),
                  layer.attention_output_bias.data(), hidden, fw.ws.y.data());
    if (!own_rows) crew.barrier();
    add_and_normalise(fw, crew, rows, layer.attention_norm_weight, layer.attention_norm_bias);
    if (!own_rows) crew.barrier();
    feed_forward(fw, crew, rows, layer);
    if (!own_rows) crew.barrier();
    add_and_normalise(fw, crew, rows, layer.output_norm_weight, layer.output_norm_bias);
    if (!own_rows) crew.barrier();
}

// Room in the workspace for a call over `seqs`; false when the memory cannot be had.
bool reserve_workspace(const Forward& fw, const Sequences& seqs, bool layers, std::size_t members) {
    Workspace& ws = fw.ws;
    const std::size_t rows = seqs.rows;
    const std::size_t n = seqs.longest;
    const QkvLayout& layout = fw.pe.qkv;
    bool room = ws.x.reserve(rows * fw.pe.hidden) && ws.y.reserve(rows * fw.pe.hidden) &&
                ws.type_row.reserve(members * fw.pe.hidden);
    if (!layers) return room;
    room = room && ws.qkv.reserve(rows * layout.stride()) && ws.context.reserve(rows * layout.width()) &&
           ws.f.reserve(rows * fw.pe.intermediate);
    // One attention scratch per member.
    const std::size_t scratches = members;
    try {
        if (ws.heads.size() < scratches) ws.heads.resize(scratches);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t h = 0; h < scratches && room; ++h) {
        HeadScratch& scratch = ws.heads[h];
        room = scratch.keys.reserve(packed_panel_floats(layout.head_size, n)) &&
               scratch.values.reserve(packed_panel_floats(n, layout.head_size)) &&
               scratch.scores.reserve(std::min(QUERY_BLOCK, n) * n);
    }
    return room;
}

// The embedding stage and every layer. ids and type_ids hold one entry per row. `wanted`: the
// rows of each sequence the caller wants (its first positions, from position 0), which the last
// layer computes as its query rows (every layer before computes every position); out holds them,
// [wanted.rows, H], sequence s's at rows [wanted.at[s], wanted.at[s] + wanted.count[s]).
Status<EncoderError> run_encoder(const KernelSet& kernels, WorkerPool& pool, const TextEncoder& encoder,
                                 const Sequences& seqs, const std::uint32_t* ids, const std::uint32_t* type_ids,
                                 const AttentionBias& bias, const QueryRows& wanted, float* out) {
    const PreparedEncoder& pe = encoder.prepared();
    const EncoderProducts* products = pe.products_for(kernels);
    if (products == nullptr) return fail(error(std::string("the ") + kernels.name + " kernel set does not run here"));
    const Forward fw{kernels, *products, pe, encoder.settings(), Workspace::of_this_thread()};
    if (!reserve_workspace(fw, seqs, !pe.layers.empty(), pool.size()))
        return fail(error("out of memory for the working buffers"));
    const std::size_t hidden = pe.hidden;
    const QueryRows every = every_position(seqs);

    // Every step, on the calling thread alone or on every member of one region of the pool.
    // Nothing in here allocates or throws: the workspace and the query rows are made above, on the
    // calling thread (an exception on a pool worker would end the process).
    auto steps = [&](const Crew& crew) noexcept {
        embedding_sums(fw, crew, seqs, ids, type_ids);
        crew.barrier();
        for (std::size_t l = 0; l < pe.layers.size(); ++l) {
            const QueryRows& queries = l + 1 == pe.layers.size() ? wanted : every;
            encoder_layer(fw, crew, seqs, queries, bias, pe.layers[l]);
        }
    };
    if (pool.size() <= 1) {
        steps(Crew());
    } else {
        pool.run([&](WorkerTeam& team) { steps(Crew(team)); });
    }
    // The last layer left the wanted rows where `wanted` puts them; without layers, X holds every
    // position.
    const QueryRows& held = pe.layers.empty() ? every : wanted;
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        EMBED_CHECK(wanted.count[s] <= seqs.length[s]);
        std::memcpy(out + wanted.at[s] * hidden, fw.ws.x.data() + held.at[s] * hidden,
                    wanted.count[s] * hidden * sizeof(float));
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
// gives an empty result), or its first position (the pipeline, whose last layer gathers row 0 of
// every sequence: a sequence without one has nothing to give).
enum class Wanted { EVERY_POSITION, FIRST_POSITION };

bool is_table(const EmbeddingTable& t, std::size_t hidden) { return t.columns == hidden; }

// Every check of an encoder call's input, made by every entry (encoder_forward, check_sequence,
// encoder_first_positions, and through them the pipeline) before anything is computed, so that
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
        if (pe.heads == 0) return fail(error("no attention heads"));
        if (pe.attention_width != pe.hidden) return fail(error("attention width differs from the hidden size"));
    }
    if (!is_table(e.word, pe.hidden) || !is_table(e.position, pe.hidden) || !is_table(e.token_type, pe.hidden))
        return fail(error("an embedding table is not of the hidden width"));
    const std::size_t vocab = e.word.rows;
    const std::size_t types = e.token_type.rows;
    const std::size_t positions = e.position.rows;
    for (std::size_t s = 0; s < count; ++s) {
        const SequenceInput seq = sequence_at(s);
        const std::size_t n = seq.ids.size();
        if (n == 0 && wanted == Wanted::FIRST_POSITION) return fail(error("empty sequence"));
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
// calling thread, before the parallel region (which allocates nothing), inside this guard.
template <class T, class Fn>
Result<T, EncoderError> out_of_memory_is_a_failure(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return fail(EncoderError{"out of memory"});
    } catch (const std::length_error&) {
        return fail(EncoderError{"out of memory"});
    }
}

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
    out.hidden = encoder.prepared().hidden;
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
    if (auto run = run_encoder(kernels, pool, encoder, seqs, token_ids.values.data(), type_ids.values.data(), *bias,
                               every_position(seqs), out.values.data());
        !run)
        return fail(std::move(run).error());
    return out;
}

Result<std::vector<float>, EncoderError> first_positions(const TextEncoder& encoder,
                                                         const std::vector<std::vector<std::uint32_t>>& sequences,
                                                         WorkerPool& pool) {
    const auto sequence = [&](std::size_t s) { return SequenceInput{sequences[s], TypeIds{{}, true}}; };
    if (auto checked = check_input(encoder, sequences.size(), sequence, Wanted::FIRST_POSITION); !checked)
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
    const std::size_t hidden = encoder.prepared().hidden;
    const auto count = product(sequences.size(), hidden);
    if (!count) return fail(error("out of memory"));
    std::vector<float> first(*count);
    if (sequences.empty()) return first;
    const std::vector<std::uint32_t> type_ids(seqs.rows, 0u);
    if (auto run = run_encoder(*encoder.prepared().kernels, pool, encoder, seqs, ids.data(), type_ids.data(),
                               AttentionBias{}, first_position(seqs), first.data());
        !run)
        return fail(std::move(run).error());
    return first;
}

}  // namespace

Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                   const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                                   WorkerPool& pool) {
    return encoder_forward(encoder, token_ids, type_ids, mask, pool, *encoder.prepared().kernels);
}

Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                   const IdTensor& type_ids, const std::optional<MaskTensor>& mask,
                                                   WorkerPool& pool, const KernelSet& kernels) {
    return out_of_memory_is_a_failure<HiddenStates>(
        [&] { return forward(encoder, token_ids, type_ids, mask, pool, kernels); });
}

Status<EncoderError> check_sequence(const TextEncoder& encoder, std::span<const std::uint32_t> ids) {
    return out_of_memory_is_a_failure<Ok>([&]() -> Status<EncoderError> {
        const auto sequence = [&](std::size_t) { return SequenceInput{ids, TypeIds{{}, true}}; };
        return check_input(encoder, 1, sequence, Wanted::FIRST_POSITION);
    });
}

Result<std::vector<float>, EncoderError> encoder_first_positions(const TextEncoder& encoder,
                                                                 const std::vector<std::vector<std::uint32_t>>& sequences,
                                                                 WorkerPool& pool) {
    return out_of_memory_is_a_failure<std::vector<float>>([&] { return first_positions(encoder, sequences, pool); });
}
