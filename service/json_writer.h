// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The exact text of a response: compact JSON, keys in ascending byte order, integers in plain
// decimal, floats in the shortest form that reads back to the same 64-bit value, with the
// layout below. Text is streamed into the writer piece by piece; no whole line is built.
//
// Float layout, for the shortest significand d1..dn and decimal exponent p of x (x = d1.d2..dn
// times 10^p): zero is "0.0" or "-0.0"; for p in [-5, 15] plain notation ("12345678.0",
// "123.456", "0.00001"); otherwise d1[.d2..dn]e(+|-)|p| ("1e+16", "9.999999747378752e-6").
// Non-finite floats are written as null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/served_model.h"
#include "service/json_value.h"
#include "service/line_io.h"

// Writes the object's text (without a line feed). Returns false at the first output error,
// after which nothing more is written.
[[nodiscard]] bool write_response(const Response& response, BufferedWriter& out);

// Writes {"id":id,"vectors":[[...],...]} for the vectors of one "embed" request, straight from
// the floats: each finite component as its value widened exactly to 64 bits (the text
// write_response gives that double), each non-finite one as null. Returns false at the first
// output error.
[[nodiscard]] bool write_vectors_response(std::uint64_t id, std::span<const std::array<float, EMBEDDING_DIM>> vectors,
                                          BufferedWriter& out);

// Formatting helpers, exposed for tests and benchmarks. Each writes into buf (at least
// FLOAT_TEXT_CAPACITY bytes) and returns the length.
inline constexpr std::size_t FLOAT_TEXT_CAPACITY = 32;
std::size_t format_float(double x, char* buf);
[[nodiscard]] bool write_json_string(std::string_view text, BufferedWriter& out);
