// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The forward pass of the TextEncoder: token ids (and type ids, and optionally an attention
// mask) in, the hidden state of every position after the last layer out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "embed/text_encoder.h"

class WorkerPool;

// Unsigned 32-bit ids with their shape (outermost first); values is row-major and holds the
// product of the extents. Views: the caller keeps the values alive during the call.
struct IdTensor {
    std::span<const std::uint32_t> values;
    std::vector<std::size_t> shape;
};

// An attention mask of any numeric element type: [b, n] or [b, n, n], 1 = attend, 0 = do not.
// Each value is converted to the nearest float before use.
using MaskValues = std::variant<std::span<const float>, std::span<const double>, std::span<const std::int64_t>,
                                std::span<const std::int32_t>, std::span<const std::uint32_t>,
                                std::span<const std::uint8_t>>;
struct MaskTensor {
    MaskValues values;
    std::vector<std::size_t> shape;
};

// Hidden states [batch, positions, hidden], row-major.
struct HiddenStates {
    std::vector<float> values;
    std::size_t batch = 0;
    std::size_t positions = 0;
    std::size_t hidden = 0;
};

// token_ids [b, n]; type_ids the same shape; mask [b, n] or [b, n, n] (absent: every position
// attends to every other, bit-identical to an all-ones mask). Each batch row is computed on its
// own, exactly as a batch of one.
//
// Fails, leaving the encoder as it was, when: token_ids is not two-dimensional or any tensor's
// values disagree with its shape; type_ids has another shape; a token id >= V or a type id >= T
// (4294967295 excepted: it selects a row of zeros); n > M; the mask has other than two or three
// dimensions ("Wrong shape for input_ids or attention_mask") or an extent other than 1 or the
// matching one of [b, n, n]; there are layers and A != H or no heads.
//
// With a pool of more than one worker, every step of the pass is split over its members, whatever
// the call's size: the embedding and every layer normalisation by rows, the products by rows or
// by output panels, the attention by rows or by heads, and each activation with the block of the
// product it follows. Rows are shared in proportion to the members' speeds as measured over the
// calling thread's earlier calls (work_balance.h), panels and heads evenly. Every element's arithmetic is the same on any
// thread, so the result depends neither on the pool's size nor on how its members share the
// work. The working buffers belong to the calling
// thread and are kept between calls, growing to the largest call so far; a call that cannot
// have them fails ("out of memory for the working buffers"). No function here throws: running out
// of memory anywhere in a call is a failure ("out of memory"), and nothing is allocated on the
// pool's threads.
[[nodiscard]] Result<HiddenStates, EncoderError> encoder_forward(const TextEncoder& encoder, const IdTensor& token_ids,
                                                                 const IdTensor& type_ids,
                                                                 const std::optional<MaskTensor>& mask,
                                                                 WorkerPool& pool);

// The failures encoder_pooled would report for one sequence of token ids with zero type ids and
// no mask (no ids, an id >= V other than 4294967295, a type table of no rows, more ids than M,
// layers that cannot run), without computing anything. encoder_forward and encoder_pooled make
// the same check of their input, in the same code.
[[nodiscard]] Status<EncoderError> check_sequence(const TextEncoder& encoder, std::span<const std::uint32_t> ids);

// Several token sequences, each computed as a batch of one with zero type ids and no mask, but
// together: every product runs over the rows of all of them at once, so the weights are read
// once for the group, while attention stays within each sequence. Returns each sequence's vector
// under the encoder's pooling (settings().pooling, pooling.h), [sequences, H]: the last layer
// computes only the rows the pooling reads, each bit for bit what encoder_forward gives for that
// sequence alone, and the pooling reduces them (for CLS, the first position's state). Fails as
// check_sequence for the first sequence that fails, computing nothing. Working memory grows
// with the total number of ids.
[[nodiscard]] Result<std::vector<float>, EncoderError> encoder_pooled(
    const TextEncoder& encoder, const std::vector<std::vector<std::uint32_t>>& sequences, WorkerPool& pool);
