#include "tokenizer/tokenizer.h"

// Placeholder until the tokenizer subsystem lands: every load fails.
struct TokenizerState {};

TextTokenizer::TextTokenizer(std::unique_ptr<TokenizerState> state) : state_(std::move(state)) {}
TextTokenizer::TextTokenizer(TextTokenizer&&) noexcept = default;
TextTokenizer& TextTokenizer::operator=(TextTokenizer&&) noexcept = default;
TextTokenizer::~TextTokenizer() = default;

std::optional<std::uint32_t> TextTokenizer::token_to_id(std::string_view) const { return std::nullopt; }
std::size_t TextTokenizer::vocab_size() const { return 0; }

Result<TextTokenizer, TokenizerError> load_tokenizer_file(const std::string&) {
    return fail(TokenizerError{"not implemented"});
}
Result<TextTokenizer, TokenizerError> load_tokenizer_json(std::string_view) {
    return fail(TokenizerError{"not implemented"});
}
Status<TokenizerError> set_truncation(TextTokenizer&, const std::optional<TruncationSettings>&) { return Ok{}; }
void clear_padding(TextTokenizer&) {}
Result<TokenEncoding, TokenizerError> encode_text(const TextTokenizer&, std::string_view, bool) {
    return fail(TokenizerError{"not implemented"});
}
