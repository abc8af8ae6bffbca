// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// The safetensors weights file: reading it into a WeightStore, taking tensors out of the store as
// 32-bit floats, and building the TextEncoder from the tensors a BERT encoder needs.
//
// File layout (integers little-endian): 8 bytes N, the header length; N bytes of JSON header;
// then the data region, every tensor's bytes back to back from offset 0 with no gap and nothing
// after the last one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"
#include "embed/text_encoder.h"
#include "model/model_config.h"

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

// One tensor of the file, in its own buffer. U16 values are held widened to unsigned 32-bit
// integers; every other type is held as stored (F4 and F6 types as raw packed bytes).
struct StoredTensor {
    ElementType type = ElementType::F32;
    std::vector<std::uint64_t> shape;
    std::uint64_t element_count = 0;
    std::shared_ptr<std::byte> data;  // aligned to TENSOR_ALIGNMENT, never null
    std::size_t byte_size = 0;        // bytes held (after widening)
};

// Every tensor of one weights file by name (compared byte for byte). Lives from the read to the
// end of build_text_encoder; tensors the encoder does not take are freed with it.
struct WeightStore {
    std::map<std::string, StoredTensor, std::less<>> tensors;
};

// Reads the header first, refuses a file whose header, offsets or length disagree before reading
// any tensor data, then reads every tensor into a buffer of its own. path is raw bytes.
[[nodiscard]] Result<WeightStore, WeightsError> read_weights_file(const std::string& path);

// The same checks and copies on a file image already in memory.
[[nodiscard]] Result<WeightStore, WeightsError> parse_weights_file(std::span<const std::byte> image);

// ---- The format, for readers that place tensors themselves ------------------------------------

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

// The tensor `name` as 32-bit floats, when its shape equals `extents` exactly. A stored F32
// tensor is shared with the store, not copied; other kept types are converted into a new
// buffer (exact, or rounded to nearest even for I32, U32, I64 and F64).
[[nodiscard]] Result<WeightTensor, WeightsError> get_weight(const WeightStore& store, std::string_view name,
                                                            std::span<const std::uint64_t> extents);

// Name of a dtype as written in the header, e.g. "BF16".
std::string_view element_type_name(ElementType type);

// The binding of these tensors to the encoder's: take_encoder_weights, build_text_encoder.
#include "model/encoder_binding.h"  // IWYU pragma: export
