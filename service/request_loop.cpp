// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#include "service/request_loop.h"

#include <charconv>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/served_model.h"
#include "common/utf8.h"
#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "model/load_model.h"
#include "service/json_writer.h"
#include "service/request.h"

namespace {

using ModelSlot = std::optional<LoadedModel>;

// A line buffer that grew beyond this is released once its line is answered, so one long line
// does not keep its memory for the life of the process.
constexpr std::size_t KEPT_LINE_CAPACITY = std::size_t{1} << 20;

// The answer to one line. Everything but a list of vectors is fixed text around the id, written
// without allocating, so that it can still be given when memory has run out; the vectors are
// written from their floats.
struct Answer {
    enum class Kind { INFO, VECTORS, INVALID_REQUEST, UNKNOWN_OPERATION, NOT_EMBEDDED };
    Kind kind = Kind::INVALID_REQUEST;
    std::uint64_t id = 0;
    std::vector<EmbeddingVector> vectors;  // VECTORS, written by write_vectors_response
};

Answer fixed_answer(Answer::Kind kind, std::uint64_t id = 0) {
    Answer a;
    a.kind = kind;
    a.id = id;
    return a;
}

// Loads the model if the slot is empty, then embeds. Running out of memory anywhere here is a
// failed embed; a model loaded before stays loaded.
Answer embed_answer(const Request& request, ModelSlot& slot, const std::string& model_directory, WorkerPool& pool) {
    try {
        if (!slot) {
            auto loaded = load_model(model_directory);
            if (!loaded) return fixed_answer(Answer::Kind::NOT_EMBEDDED, request.id);
            slot.emplace(std::move(loaded).value());
        }
        auto vectors = embed_texts(*slot, request.texts, pool);
        if (!vectors) return fixed_answer(Answer::Kind::NOT_EMBEDDED, request.id);
        Answer a = fixed_answer(Answer::Kind::VECTORS, request.id);
        a.vectors = std::move(vectors).value();
        return a;
    } catch (const std::bad_alloc&) {
        return fixed_answer(Answer::Kind::NOT_EMBEDDED, request.id);
    } catch (const std::length_error&) {
        return fixed_answer(Answer::Kind::NOT_EMBEDDED, request.id);
    }
}

Answer answer(utf8::ValidText line, ModelSlot& slot, const std::string& model_directory, WorkerPool& pool) {
    const std::optional<Request> request = parse_request(line);
    if (!request) return fixed_answer(Answer::Kind::INVALID_REQUEST);
    if (request->op == "info") return fixed_answer(Answer::Kind::INFO, request->id);
    if (request->op == "embed") return embed_answer(*request, slot, model_directory, pool);
    return fixed_answer(Answer::Kind::UNKNOWN_OPERATION, request->id);
}

bool write_id(std::uint64_t id, BufferedWriter& out) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    return out.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The fixed answers in the writer's form: keys in ascending byte order, no whitespace.
bool write_answer(const Answer& a, BufferedWriter& out) {
    switch (a.kind) {
        case Answer::Kind::VECTORS: return write_vectors_response(a.id, a.vectors, out);
        case Answer::Kind::INFO:
            return out.write("{\"dim\":") && write_id(EMBEDDING_DIM, out) && out.write(",\"id\":") && write_id(a.id, out) &&
                   out.write(",\"model\":") && write_json_string(MODEL_NAME, out) && out.put('}');
        case Answer::Kind::INVALID_REQUEST: return out.write("{\"error\":\"Invalid request\",\"id\":null}");
        case Answer::Kind::UNKNOWN_OPERATION:
            return out.write("{\"error\":\"Unknown operation\",\"id\":") && write_id(a.id, out) && out.put('}');
        case Answer::Kind::NOT_EMBEDDED:
            return out.write("{\"error\":\"Could not embed texts\",\"id\":") && write_id(a.id, out) && out.put('}');
    }
    return false;
}

}  // namespace

Status<ServiceError> run_request_loop(LineReader& input, BufferedWriter& output, const std::string& model_directory,
                                      WorkerPool& pool) {
    ModelSlot slot;
    LineBuffer line;
    for (;;) {
        Answer a;
        switch (input.next(line)) {
            case LineReader::Status::INPUT_ENDED: return Ok{};
            case LineReader::Status::READ_FAILED:
                return fail(ServiceError::wrapping("Could not read request", "read error"));
            case LineReader::Status::LINE_NOT_HELD: a = fixed_answer(Answer::Kind::INVALID_REQUEST); break;
            case LineReader::Status::LINE: {
                std::string_view text = line.view();
                if (!text.empty() && text.back() == '\n') {
                    text.remove_suffix(1);
                    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
                }
                // The one check of the line's bytes: the parser, the embedding and the tokenizer
                // take them as valid. (Removing the ASCII terminator changes nothing to validity.)
                const std::optional<utf8::ValidText> valid = utf8::ValidText::validated(text);
                if (!valid) {
                    return fail(ServiceError::wrapping("Could not read request", "stream did not contain valid UTF-8"));
                }
                a = answer(*valid, slot, model_directory, pool);
                break;
            }
        }
        if (line.capacity() > KEPT_LINE_CAPACITY) line.release();
        if (!write_answer(a, output) || !output.put('\n') || !output.flush()) {
            return fail(ServiceError::wrapping("", "output error"));
        }
    }
}
