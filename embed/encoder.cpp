#include "embed/encoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/worker_pool.h"
#include "embed/kernels/elementwise.h"
#include "embed/kernels/gemm.h"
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
// 17 microseconds per 4 KiB page here: 11 % of a 512-token text when every call allocated its
// own). Buffers of 2 MiB and more start on a 2 MiB boundary and are advised for huge pages.
class WorkBuffer {
public:
    WorkBuffer() = default;
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    ~WorkBuffer() { std::free(data_); }

    // Room for `count` floats; false when the memory cannot be had. Contents are not kept when
    // the buffer grows.
    bool reserve(std::size_t count) {
        if (count <= capacity_) return true;
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) return false;
        std::size_t bytes = count * sizeof(float);
        const bool huge = bytes >= HUGE_PAGE_BYTES;
        if (huge) bytes = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
        void* p = nullptr;
        if (posix_memalign(&p, huge ? HUGE_PAGE_BYTES : std::size_t{64}, bytes) != 0) return false;
        if (huge) (void)madvise(p, bytes, MADV_HUGEPAGE);
        std::free(data_);
        data_ = static_cast<float*>(p);
        capacity_ = bytes / sizeof(float);
        return true;
    }
    float* data() { return data_; }

private:
    static constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
    float* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// The working buffers of the forward pass, one set per calling thread, kept between calls and
// sized for the largest call so far: all rows of a call (every sequence's positions) and its
// longest sequence (n).
struct Workspace {
    WorkBuffer x;        // [rows, H]   the layer input
    WorkBuffer qkv;      // [rows, 3A]  query | key | value per position (QkvLayout)
    WorkBuffer keys;     // packed panels of one head's keys: [d inner, n outputs]
    WorkBuffer values;   // packed panels of one head's values: [n inner, d outputs]
    WorkBuffer scores;   // [QUERY_BLOCK, n]
    WorkBuffer context;  // [rows, A]   heads merged
    WorkBuffer y;        // [rows, H]
    WorkBuffer f;        // [rows, I]
    WorkBuffer type_row; // [H]

    static Workspace& of_this_thread() {
        thread_local Workspace workspace;
        return workspace;
    }
};

const float* data_of(const WeightTensor& t) { return t.data.get(); }

void embed_row(const float* table, std::uint32_t id, std::size_t hidden, float* out) {
    if (id == ZERO_ROW_ID) {
        std::fill(out, out + hidden, 0.0f);
        return;
    }
    std::memcpy(out, table + static_cast<std::size_t>(id) * hidden, hidden * sizeof(float));
}

void activate(const KernelSet& kernels, Activation activation, float* x, std::size_t count) {
    switch (activation) {
        case Activation::GELU_ERF: kernels.gelu_erf(x, count); return;
        case Activation::GELU_TANH: gelu_tanh_form(x, count); return;
        case Activation::RELU: relu_form(x, count); return;
    }
}

void add_in_place(float* y, const float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) y[i] = y[i] + x[i];
}

// Self-attention of one sequence, rows [first, first + n) of ws.qkv [rows, 3A] in, the same rows
// of ws.context [rows, A] out. Per head: the keys and values are packed once; the queries go in
// blocks of QUERY_BLOCK rows through scores, scaling, bias, softmax and the context product, so
// only one block of scores exists at a time. bias_row is the sequence's batch row in the bias.
// Only the first `queries` query rows are computed (all n, or 1 when only position 0 is
// wanted); their context rows go to `context` [queries, A].
void attend(const KernelSet& kernels, WorkerPool& pool, const PreparedEncoder& pe, const AttentionBias& bias,
            std::size_t bias_row, std::size_t first, std::size_t n, std::size_t queries, float* context,
            Workspace& ws) {
    const std::size_t d = pe.head_size;
    const std::size_t width = pe.attention_width;
    const std::size_t stride = 3 * width;
    const float* qkv = ws.qkv.data() + first * stride;
    const float scale = score_scale(d);
    for (std::size_t head = 0; head < pe.heads; ++head) {
        const float* q = qkv + head * d;
        const float* k = qkv + width + head * d;
        const float* v = qkv + 2 * width + head * d;
        pack_panels_transposed(k, stride, n, d, ws.keys.data());
        pack_panels(v, stride, n, d, ws.values.data());
        for (std::size_t q0 = 0; q0 < queries; q0 += QUERY_BLOCK) {
            const std::size_t rows = std::min(QUERY_BLOCK, queries - q0);
            float* s = ws.scores.data();
            gemm_packed(kernels, pool, q + q0 * stride, stride, rows, ws.keys.data(), d, n, s, n);
            ScoreAdjustment adjust;
            adjust.scale = true;
            adjust.factor = scale;
            if (!bias.values.empty()) {
                adjust.bias = bias.at(bias_row, q0);
                adjust.bias_row_stride = bias.query_stride;
                adjust.bias_key_stride = bias.key_stride;
            }
            kernels.attention_softmax(s, rows, n, adjust);
            gemm_packed(kernels, pool, s, n, rows, ws.values.data(), n, d, context + q0 * width + head * d, width);
        }
    }
}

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

// The embedding stage and every layer. ids and type_ids hold one entry per row. out: [rows, H],
// or with first_only [sequences, H], the first position of each sequence: the last layer then
// computes the keys and values of every position but everything else for position 0 only
// (every step after the attention works row by row, so that row's bits are unchanged).
Status<EncoderError> run_encoder(const KernelSet& kernels, WorkerPool& pool, const TextEncoder& encoder,
                                 const Sequences& seqs, const std::uint32_t* ids, const std::uint32_t* type_ids,
                                 const AttentionBias& bias, bool first_only, float* out) {
    const EncoderWeights& weights = encoder.weights();
    const EncoderSettings& settings = encoder.settings();
    const PreparedEncoder& pe = encoder.prepared();
    const std::size_t hidden = pe.hidden;
    const std::size_t width = pe.attention_width;
    const std::size_t inter = pe.intermediate;
    const std::size_t d = pe.head_size;
    std::size_t rows = seqs.rows;

    Workspace& ws = Workspace::of_this_thread();
    bool room = ws.x.reserve(rows * hidden) && ws.y.reserve(rows * hidden) && ws.type_row.reserve(hidden);
    if (!weights.layers.empty()) {
        room = room && ws.qkv.reserve(rows * 3 * width) && ws.keys.reserve(packed_panel_floats(d, seqs.longest)) &&
               ws.values.reserve(packed_panel_floats(seqs.longest, d)) &&
               ws.scores.reserve(std::min(QUERY_BLOCK, seqs.longest) * seqs.longest) &&
               ws.context.reserve(rows * width) && ws.f.reserve(rows * inter);
    }
    if (!room) return fail(error("out of memory for the working buffers"));

    // Embedding stage: (word + type) + position, positions counted from 0 in every sequence,
    // then the embedding layer normalisation.
    const float* word_table = data_of(weights.word_embeddings);
    const float* type_table = data_of(weights.token_type_embeddings);
    const float* position_table = data_of(weights.position_embeddings);
    float* type_row = ws.type_row.data();
    for (std::size_t s = 0; s < seqs.first.size(); ++s) {
        for (std::size_t p = 0; p < seqs.length[s]; ++p) {
            const std::size_t r = seqs.first[s] + p;
            float* row = ws.x.data() + r * hidden;
            embed_row(word_table, ids[r], hidden, row);
            embed_row(type_table, type_ids[r], hidden, type_row);
            add_in_place(row, type_row, hidden);
            add_in_place(row, position_table + p * hidden, hidden);
        }
    }
    layer_normalize(kernels, pool, ws.x.data(), data_of(weights.embedding_norm_weight), data_of(weights.embedding_norm_bias),
                    settings.layer_norm_eps, ws.x.data(), rows, hidden);

    const std::size_t count = seqs.first.size();
    for (std::size_t l = 0; l < weights.layers.size(); ++l) {
        const EncoderLayerWeights& lw = weights.layers[l];
        const PreparedLayer& pl = pe.layers[l];
        project(kernels, pool, ws.x.data(), rows, hidden, pl.qkv.data(), pl.qkv_bias.data(), 3 * width, ws.qkv.data());
        if (first_only && l + 1 == weights.layers.size()) {
            // From here on only the first row of each sequence: gather those rows to the front.
            for (std::size_t s = 0; s < count; ++s) {
                attend(kernels, pool, pe, bias, seqs.bias_row[s], seqs.first[s], seqs.length[s], 1,
                       ws.context.data() + s * width, ws);
                std::memmove(ws.x.data() + s * hidden, ws.x.data() + seqs.first[s] * hidden, hidden * sizeof(float));
            }
            rows = count;
        } else {
            for (std::size_t s = 0; s < count; ++s)
                attend(kernels, pool, pe, bias, seqs.bias_row[s], seqs.first[s], seqs.length[s], seqs.length[s],
                       ws.context.data() + seqs.first[s] * width, ws);
        }
        project(kernels, pool, ws.context.data(), rows, width, pl.attention_output.data(),
                data_of(lw.attention_output_bias), hidden, ws.y.data());
        add_in_place(ws.y.data(), ws.x.data(), rows * hidden);
        layer_normalize(kernels, pool, ws.y.data(), data_of(lw.attention_norm_weight), data_of(lw.attention_norm_bias),
                        settings.layer_norm_eps, ws.x.data(), rows, hidden);
        project(kernels, pool, ws.x.data(), rows, hidden, pl.intermediate.data(), data_of(lw.intermediate_bias), inter,
                ws.f.data());
        activate(kernels, settings.activation, ws.f.data(), rows * inter);
        project(kernels, pool, ws.f.data(), rows, inter, pl.output.data(), data_of(lw.output_bias), hidden, ws.y.data());
        add_in_place(ws.y.data(), ws.x.data(), rows * hidden);
        layer_normalize(kernels, pool, ws.y.data(), data_of(lw.output_norm_weight), data_of(lw.output_norm_bias),
                        settings.layer_norm_eps, ws.x.data(), rows, hidden);
    }
    if (first_only && weights.layers.empty()) {
        for (std::size_t s = 0; s < count; ++s)
            std::memcpy(out + s * hidden, ws.x.data() + seqs.first[s] * hidden, hidden * sizeof(float));
        return Ok{};
    }
    std::memcpy(out, ws.x.data(), rows * hidden * sizeof(float));
    return Ok{};
}

// The failures that depend on the ids and the model only: an id outside its table (the
// all-bits-set id excepted), a sequence longer than the position table, layers that cannot run.
Status<EncoderError> check_ids(const TextEncoder& encoder, std::span<const std::uint32_t> ids,
                               std::span<const std::uint32_t> type_ids, std::size_t n) {
    const EncoderWeights& weights = encoder.weights();
    const PreparedEncoder& pe = encoder.prepared();
    const std::size_t vocab = weights.word_embeddings.shape.empty() ? 0 : weights.word_embeddings.shape[0];
    const std::size_t types = weights.token_type_embeddings.shape.empty() ? 0 : weights.token_type_embeddings.shape[0];
    const std::size_t positions = weights.position_embeddings.shape.empty() ? 0 : weights.position_embeddings.shape[0];
    for (std::uint32_t id : ids)
        if (id != ZERO_ROW_ID && id >= vocab) return fail(error("token id outside the word table"));
    for (std::uint32_t id : type_ids)
        if (id != ZERO_ROW_ID && id >= types) return fail(error("type id outside the token type table"));
    if (n > positions) return fail(error("sequence longer than the position table"));
    if (!weights.layers.empty()) {
        if (pe.heads == 0) return fail(error("no attention heads"));
        if (pe.attention_width != pe.hidden) return fail(error("attention width differs from the hidden size"));
    }
    return Ok{};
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
    if (token_ids.shape.size() != 2) return fail(error("token ids must be two-dimensional"));
    if (extent_product(token_ids.shape) != token_ids.values.size())
        return fail(error("token id values do not match their shape"));
    if (type_ids.shape != token_ids.shape || type_ids.values.size() != token_ids.values.size())
        return fail(error("type ids differ in shape from the token ids"));
    const std::size_t batch = token_ids.shape[0];
    const std::size_t n = token_ids.shape[1];
    if (auto checked = check_ids(encoder, token_ids.values, type_ids.values, n); !checked)
        return fail(std::move(checked).error());
    auto bias = make_attention_bias(mask, batch, n);
    if (!bias) return fail(std::move(bias).error());

    HiddenStates out;
    out.batch = batch;
    out.positions = n;
    out.hidden = encoder.prepared().hidden;
    out.values.resize(batch * n * out.hidden);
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
                               false, out.values.data());
        !run)
        return fail(std::move(run).error());
    return out;
}

Status<EncoderError> check_sequence(const TextEncoder& encoder, std::span<const std::uint32_t> ids) {
    return check_ids(encoder, ids, {}, ids.size());
}

Result<std::vector<float>, EncoderError> encoder_first_positions(const TextEncoder& encoder,
                                                                 const std::vector<std::vector<std::uint32_t>>& sequences,
                                                                 WorkerPool& pool) {
    Sequences seqs;
    std::vector<std::uint32_t> ids;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        const auto& seq = sequences[s];
        if (seq.empty()) return fail(error("empty sequence"));
        if (auto checked = check_sequence(encoder, seq); !checked) return fail(std::move(checked).error());
        seqs.first.push_back(seqs.rows);
        seqs.length.push_back(seq.size());
        seqs.bias_row.push_back(0);
        seqs.rows += seq.size();
        seqs.longest = std::max(seqs.longest, seq.size());
        ids.insert(ids.end(), seq.begin(), seq.end());
    }
    const std::size_t hidden = encoder.prepared().hidden;
    std::vector<float> first(sequences.size() * hidden);
    if (sequences.empty()) return first;
    const std::vector<std::uint32_t> type_ids(seqs.rows, 0u);
    if (auto run = run_encoder(*encoder.prepared().kernels, pool, encoder, seqs, ids.data(), type_ids.data(),
                               AttentionBias{}, true, first.data());
        !run)
        return fail(std::move(run).error());
    return first;
}
