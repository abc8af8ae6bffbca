// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// Reads arbitrary bytes as a weights file; when they pass, takes every tensor as floats under its
// own shape and builds the smallest encoder (SMALLEST_MODEL, prefix "bert") from the store. The
// same bytes as a file go through load_text_encoder, which must agree with the store path: both
// succeed, or both fail with the same error.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "model/encoder_binding.h"
#include "tools/tiny_model.h"
#include "tools/weight_store.h"

namespace {

// The bytes as a file in memory, named through /proc; -1 when it cannot be made.
int file_of(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("weights", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::write(fd, data + done, size - done);
        if (got <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ModelConfig config = config_for(recipe_for(SMALLEST_MODEL, 1));
    auto store = parse_weights_file(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
    std::string store_outcome = "ok";
    if (store.ok()) {
        for (const auto& [name, tensor] : store->tensors) {
            auto t = get_weight(store.value(), name, tensor.shape);
            if (t.ok() && t->element_count() > 0) {
                volatile float first = t->data.get()[0];
                volatile float last = t->data.get()[t->element_count() - 1];
                (void)first;
                (void)last;
            }
        }
        auto built = build_text_encoder(std::move(store).value(), config);
        if (!built.ok()) store_outcome = built.error().describe();
    } else {
        store_outcome = store.error().describe();
    }

    const int fd = file_of(data, size);
    if (fd < 0) return 0;
    auto loaded = load_text_encoder("/proc/self/fd/" + std::to_string(fd), config);
    ::close(fd);
    const std::string load_outcome = loaded.ok() ? "ok" : loaded.error().describe();
    if (load_outcome != store_outcome) std::abort();
    return 0;
}
