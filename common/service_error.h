// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// ServiceError: the one error value the service passes between layers. It is never printed:
// the host only ever sees the protocol's fixed error texts and, on a failed exit, one fixed
// line on standard error.

#include <string>
#include <utility>

struct ServiceError {
    std::string message;  // fixed phrase, e.g. "Could not load tokenizer"; empty for a wrapped output error
    std::string cause;    // description of the lower error kept as cause; empty when none

    static ServiceError fixed(std::string message) { return ServiceError{std::move(message), {}}; }
    static ServiceError wrapping(std::string message, std::string cause) {
        return ServiceError{std::move(message), std::move(cause)};
    }
};
