#include "service/request_loop.h"

#include <optional>

#include "common/utf8.h"
#include "common/worker_pool.h"
#include "embed/embed_texts.h"
#include "model/load_model.h"
#include "service/json_writer.h"
#include "service/request.h"

namespace {

using ModelSlot = std::optional<LoadedModel>;

Response error_response(const char* message, JsonValue id) {
    Response r;
    r.set("error", message);
    r.set("id", std::move(id));
    return r;
}

Response embed_response(const Request& request, ModelSlot& slot, const std::string& model_directory,
                        WorkerPool& pool) {
    if (!slot) {
        auto loaded = load_model(model_directory);
        if (!loaded) return error_response("Could not embed texts", request.id);
        slot.emplace(std::move(loaded).value());
    }
    auto vectors = embed_texts(*slot, request.texts, pool);
    if (!vectors) return error_response("Could not embed texts", request.id);
    JsonArray all;
    all.reserve(vectors->size());
    for (const EmbeddingVector& v : *vectors) {
        JsonArray components;
        components.reserve(v.size());
        // A finite component is widened exactly to 64 bits; the writer turns a non-finite one
        // into null.
        for (float x : v) components.emplace_back(static_cast<double>(x));
        all.emplace_back(std::move(components));
    }
    Response r;
    r.set("id", request.id);
    r.set("vectors", std::move(all));
    return r;
}

Response answer(std::string_view line, ModelSlot& slot, const std::string& model_directory, WorkerPool& pool) {
    const std::optional<Request> request = parse_request(line);
    if (!request) return error_response("Invalid request", nullptr);
    if (request->op == "info") {
        Response r;
        r.set("dim", INFO_DIM);
        r.set("id", request->id);
        r.set("model", MODEL_NAME);
        return r;
    }
    if (request->op == "embed") return embed_response(*request, slot, model_directory, pool);
    return error_response("Unknown operation", request->id);
}

}  // namespace

Status<ServiceError> run_request_loop(LineReader& input, BufferedWriter& output, const std::string& model_directory,
                                      WorkerPool& pool) {
    ModelSlot slot;
    std::string line;
    for (;;) {
        switch (input.next(line)) {
            case LineReader::Status::INPUT_ENDED: return Ok{};
            case LineReader::Status::READ_FAILED:
                return fail(ServiceError::wrapping("Could not read request", "read error"));
            case LineReader::Status::LINE: break;
        }
        if (!utf8::is_valid(line)) {
            return fail(ServiceError::wrapping("Could not read request", "stream did not contain valid UTF-8"));
        }
        std::string_view text(line);
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        }
        Response response = answer(text, slot, model_directory, pool);
        if (!write_response(response, output) || !output.put('\n') || !output.flush()) {
            return fail(ServiceError::wrapping("", "output error"));
        }
    }
}
