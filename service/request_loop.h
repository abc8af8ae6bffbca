// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The request loop: one request per input line, one response line per request, in order.

#include <string>

#include "common/result.h"
#include "common/service_error.h"
#include "service/json_value.h"
#include "service/line_io.h"

class WorkerPool;

// Reads lines until the input ends (success) or cannot be read or is not UTF-8 (the error
// "Could not read request"); answers each and flushes after each response. A failed write ends
// the loop with an error that carries no message of its own. The model directory is loaded on
// the first "embed" and kept; a failed load is retried by the next "embed".
[[nodiscard]] Status<ServiceError> run_request_loop(LineReader& input, BufferedWriter& output,
                                                    const std::string& model_directory, WorkerPool& pool);
