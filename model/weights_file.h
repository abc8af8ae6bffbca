// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The safetensors weights file: its header read and checked, and its tensors read as 32-bit floats
// into places the reader chooses (model/encoder_binding.h reads the encoder's straight into it).
//
// File layout (integers little-endian): 8 bytes N, the header length; N bytes of JSON header;
// then the data region, every tensor's bytes back to back from offset 0 with no gap and nothing
// after the last one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

// The twenty "dtype" names of the format.
enum class ElementType : std::uint8_t {
    BOOL, F4, F6_E2M3, F6_E3M2, U8, I8, F8_E5M2, F8_E4M3, F8_E8M0, I16,
    U16, F16, BF16, I32, U32, F32, C64, F64, I64, U64,
};

inline constexpr std::uint64_t MAX_HEADER_BYTES = 100'000'000;

enum class WeightsFault {
    FILE_UNREADABLE,        // the file could not be read whole (missing, unreadable, too large)
    HEADER_TOO_SMALL,       // fewer than 8 bytes
    HEADER_TOO_LARGE,       // N above MAX_HEADER_BYTES
    INVALID_HEADER_LENGTH,  // 8 + N beyond the end of the file
    INVALID_HEADER,         // not UTF-8, not JSON, not the header object, or an unknown dtype
    INVALID_OFFSET,         // begin not where the previous tensor ended, or end below begin
    SIZE_OVERFLOW,          // element count or bit size beyond 64 bits
    SUB_BYTE_REMAINDER,     // a sub-byte tensor whose size is not a whole number of bytes
    LENGTH_MISMATCH,        // byte length disagreeing with shape and dtype
    DATA_NOT_COVERED,       // bytes left over after the last tensor, or missing
    REFUSED_TYPE,           // a dtype this service never reads (BOOL, I8, F8_E5M2, C64, U64)
    OUT_OF_MEMORY,          // no memory for a tensor
    TENSOR_NOT_FOUND,
    SHAPE_MISMATCH,
    UNCONVERTIBLE_TYPE,     // a kept raw-byte dtype (F4, F6_*, F8_E8M0) asked for as floats
    NO_ATTENTION_HEADS,     // "num_attention_heads" 0: no head size exists
};

struct WeightsError {
    WeightsFault fault;
    std::string tensor;  // the tensor concerned; empty when none applies
    std::string detail;  // further facts (the JSON error, the shapes); may be empty

    std::string describe() const;
};

// ---- The format -------------------------------------------------------------------------------

// One tensor's entry in the header.
struct TensorEntry {
    std::string name;
    ElementType type = ElementType::F32;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;  // within the data region
    std::uint64_t end = 0;
};

// A weights file whose header has been read and checked against the file's length: the entries
// tile the data region in the order given, and no entry has a type refused at read time. The file
// stays open for reading the tensors' bytes.
struct OpenWeightsFile {
    RegularFile file;
    std::uint64_t data_start = 0;  // 8 + the header's length
    std::vector<TensorEntry> entries;
};

// The header's length N from a file's first 8 bytes (first8 holds fewer when the file is
// shorter): fails when the file is shorter than 8 bytes, N is above MAX_HEADER_BYTES, or the
// header runs past the end of the file.
[[nodiscard]] Result<std::uint64_t, WeightsError> weights_header_length(std::span<const std::byte> first8,
                                                                        std::uint64_t file_size);

// The header's entries, checked against a data region of data_size bytes (offsets tiling it from
// 0, sizes agreeing with shapes and types, no type refused at read time), ordered by offset.
[[nodiscard]] Result<std::vector<TensorEntry>, WeightsError> weights_layout(std::string_view header,
                                                                           std::uint64_t data_size);

// Opens the file and reads and checks its 8-byte length and its header; no tensor data is read.
[[nodiscard]] Result<OpenWeightsFile, WeightsError> open_weights_file(const std::string& path);

// Why a stored tensor of this type and shape cannot be taken under `name` with `extents`, if it
// cannot: the shape differs, or the type is kept as raw bytes.
[[nodiscard]] Status<WeightsError> check_take(std::string_view name, ElementType type,
                                              std::span<const std::uint64_t> shape,
                                              std::span<const std::uint64_t> extents);

// Reads the entry's elements as 32-bit floats into out (element count of its shape). Types other
// than F32 pass through `staging` (at least 64 bytes, a multiple of 8) in pieces. The type must
// be one check_take accepts.
[[nodiscard]] Status<WeightsError> read_floats(const OpenWeightsFile& weights, const TensorEntry& entry, float* out,
                                               std::span<std::byte> staging);

// Fails when the file is no longer the length it had when opened.
[[nodiscard]] Status<WeightsError> check_file_unchanged(const OpenWeightsFile& weights);

// `count` elements of a kept type (not F32, nor a raw-byte type), as stored in the file
// (little-endian, `in` aligned to 2 bytes or more), as 32-bit floats: exact, or rounded to
// nearest even for I32, U32, I64 and F64.
void convert_to_floats(ElementType type, const std::byte* in, std::uint64_t count, float* out);

// Name of a dtype as written in the header, e.g. "BF16".
std::string_view element_type_name(ElementType type);
