// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Reads arbitrary bytes as config.json and applies the acceptance test to what passes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/model_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = parse_model_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (config.ok()) (void)accept_model_config(config.value());
    return 0;
}
