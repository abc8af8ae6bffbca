// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The activations an encoder layer applies to its intermediate rows F = act(X Wiᵀ + bi), as one
// table that the configuration reader (the names), the encoder (the function a pass runs) and
// the tests read. A further activation is one row here, its reference form in
// embed/kernels/elementwise.h and, if it gets vector forms, an entry of KernelSet.

#include <cstddef>
#include <string_view>

#include "embed/kernels/elementwise.h"
#include "embed/kernels/kernel_types.h"

enum class Activation { GELU_ERF, GELU_TANH, RELU };

// x[i] = act(x[i]) for i < count.
using ActivationFn = void (*)(float* x, std::size_t count);

struct ActivationRow {
    Activation activation;
    const char* config_name;  // the value of "hidden_act" in config.json
    ActivationFn reference;   // the scalar form, written out in elementwise.h
    // The kernel set's own form, with the reference's bits on every set; nullptr where the
    // reference serves every set.
    ActivationFn KernelSet::*kernel;
};

inline constexpr ActivationRow ACTIVATIONS[] = {
    {Activation::GELU_ERF, "gelu", gelu_erf_form, &KernelSet::gelu_erf},
    {Activation::GELU_TANH, "geluapproximate", gelu_tanh_form, nullptr},
    {Activation::RELU, "relu", relu_form, nullptr},
};

// The row of `activation` (every value of the enum has one).
inline const ActivationRow& activation_row(Activation activation) {
    for (const ActivationRow& row : ACTIVATIONS)
        if (row.activation == activation) return row;
    return ACTIVATIONS[0];
}

// The row whose config_name is `name`, or nullptr.
inline const ActivationRow* activation_named(std::string_view name) {
    for (const ActivationRow& row : ACTIVATIONS)
        if (name == row.config_name) return &row;
    return nullptr;
}

// The form of `activation` that a pass with `kernels` runs.
inline ActivationFn activation_kernel(Activation activation, const KernelSet& kernels) {
    const ActivationRow& row = activation_row(activation);
    return row.kernel != nullptr ? kernels.*row.kernel : row.reference;
}
