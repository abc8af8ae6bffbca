// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// LoadedModel: what one successful load of a model directory yields; kept by the request loop
// for the life of the process and only read after loading.

#include "embed/text_encoder.h"
#include "tokenizer/tokenizer.h"

struct LoadedModel {
    TextTokenizer tokenizer;  // padding off, truncation at 512 tokens
    TextEncoder encoder;
};
