// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// parse_request on arbitrary bytes: must never crash; an accepted request must survive a
// round trip through the response writer's string escaping and re-parse to the same request.
// Bytes that are valid UTF-8 parse the same through the entry point for checked text (the
// request loop's), and the reader's word-at-a-time scan agrees with its byte-wise twin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_scan.h"
#include "common/utf8.h"
#include "service/json_writer.h"
#include "service/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start <= size; start += 1 + start / 8) {
        for (bool non_ascii : {false, true}) {
            if (json::scan::run_end(data, start, size, non_ascii) !=
                json::scan::run_end_bytewise(data, start, size, non_ascii)) {
                __builtin_trap();
            }
        }
    }
    const auto request = parse_request(line);
    if (const auto valid = utf8::ValidText::validated(line)) {
        const auto checked = parse_request(*valid);
        if (checked.has_value() != request.has_value()) __builtin_trap();
        if (checked && (checked->id != request->id || checked->op != request->op || checked->texts != request->texts)) {
            __builtin_trap();
        }
    }
    if (!request) return 0;
    // Accepted strings are Unicode text.
    if (!utf8::is_valid(request->op)) __builtin_trap();
    StringSink sink;
    BufferedWriter out(sink);
    std::string rebuilt = "{\"id\":" + std::to_string(request->id) + ",\"op\":";
    (void)write_json_string(request->op, out);
    (void)out.flush();
    rebuilt += sink.text + ",\"texts\":[";
    for (std::size_t i = 0; i < request->texts.size(); ++i) {
        if (!utf8::is_valid(request->texts[i])) __builtin_trap();
        sink.text.clear();
        (void)write_json_string(request->texts[i], out);
        (void)out.flush();
        rebuilt += (i ? "," : "") + sink.text;
    }
    rebuilt += "]}";
    const auto again = parse_request(rebuilt);
    if (!again || again->id != request->id || again->op != request->op || again->texts != request->texts) {
        __builtin_trap();
    }
    return 0;
}
