// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The forward pass on a given kernel set instead of the one the encoder chose at build time.
// Internal to the embed library: the service runs the chosen set (encoder.h); tests and
// benchmarks reach every set through the encoder_forward overload of tools/encoder_testing.h.

#include <optional>

#include "common/result.h"
#include "embed/encoder.h"

struct KernelSet;

// encoder_forward (encoder.h), every product and row kernel from `kernels`, which must be one of
// the sets this CPU runs; every set gives the same bits.
[[nodiscard]] Result<HiddenStates, EncoderError> encoder_forward_on(const TextEncoder& encoder,
                                                                    const IdTensor& token_ids,
                                                                    const IdTensor& type_ids,
                                                                    const std::optional<MaskTensor>& mask,
                                                                    WorkerPool& pool, const KernelSet& kernels);
