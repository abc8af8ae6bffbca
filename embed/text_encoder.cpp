#include "embed/text_encoder.h"

// Placeholder until the embedding engine lands.
struct PreparedEncoder {};

TextEncoder::TextEncoder(EncoderWeights weights, EncoderSettings settings, std::unique_ptr<PreparedEncoder> prepared)
    : weights_(std::move(weights)), settings_(settings), prepared_(std::move(prepared)) {}
TextEncoder::TextEncoder(TextEncoder&&) noexcept = default;
TextEncoder& TextEncoder::operator=(TextEncoder&&) noexcept = default;
TextEncoder::~TextEncoder() = default;

TextEncoder make_text_encoder(EncoderWeights weights, EncoderSettings settings) {
    return TextEncoder(std::move(weights), settings, std::make_unique<PreparedEncoder>());
}
