// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
// load_text_encoder against the store path it replaces in the service (read_weights_file, then
// build_text_encoder): the same encoder, bit for bit, from every valid file, and the same error
// from every refused one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "embed/encoder_builder.h"
#include "embed/encoder_tensors.h"
#include "embed/prepared_encoder.h"
#include "model/encoder_binding.h"
#include "tests/support/test_support.h"
#include "tools/model_writer.h"
#include "tools/tiny_model.h"
#include "tools/weight_store.h"

namespace {

// Checks load_text_encoder against an encoder built by way of a weight store, which supplies the
// expected side. A recipe becomes safetensors bytes in a temporary directory, and both paths read
// that file with one configuration. For accepted files the two encoders are compared place by
// place and each one's arena layout is examined; for refused files the described errors must
// agree. The last tests have no store counterpart: they cover unreadable paths, a length that
// contradicts the header, and the file reader's view of a file that changes while open.
Result<TextEncoder, WeightsError> store_path(const std::string& path, const ModelConfig& config) {
    auto store = read_weights_file(path);
    // The read error is handed on as it is, so the caller sees one error type whichever of the two
    // steps refused the file.
    if (!store.ok()) return fail(std::move(store).error());
    return build_text_encoder(std::move(store).value(), config);
}

::testing::AssertionResult same_floats(const float* want, const float* got, std::size_t count) {
    // A count of zero succeeds before the pointers are looked at, so two empty places match even
    // if only one of them has a null pointer.
    if (count == 0) return ::testing::AssertionSuccess();
    // With a count above zero, two null sides count as equal, while a single null side is reported
    // here instead of being read through below.
    if (want == nullptr || got == nullptr) {
        if (want == got) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "one side has no data";
    }
    return same_bits(std::span<const float>(want, count), std::span<const float>(got, count));
}

::testing::AssertionResult same_span(std::span<const float> want, std::span<const float> got) {
    // The sizes come first because same_floats takes a single count and would read past the end of
    // a shorter side.
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << "sizes " << want.size() << " and " << got.size();
    // Only the second argument is held to the alignment. An empty place with a null pointer
    // passes, since address 0 is a multiple of 64.
    if (reinterpret_cast<std::uintptr_t>(got.data()) % 64 != 0) return ::testing::AssertionFailure() << "not 64-byte aligned";
    return same_floats(want.data(), got.data(), want.size());
}

::testing::AssertionResult same_table(const EmbeddingTable& want, const EmbeddingTable& got) {
    // The shape needs its own check: tables of 2 x 6 and 3 x 4 both hold 12 floats and would pass
    // the size check in same_span.
    if (want.rows != got.rows || want.columns != got.columns)
        return ::testing::AssertionFailure() << "shapes [" << want.rows << ", " << want.columns << "] and [" << got.rows
                                             << ", " << got.columns << "]";
    return same_span(want.values, got.values);
}

// Every place the forward pass reads (the embedding part, each layer's packed projections,
// biases and normalisation weights), the dimensions and every setting.
void expect_same_encoder(const TextEncoder& want, const TextEncoder& got) {
    const PreparedEncoder& pw = want.prepared();
    const PreparedEncoder& pg = got.prepared();
    for (const EncoderTensor& t : EMBEDDING_TENSORS) {
        SCOPED_TRACE(std::string(t.name));
        // An entry reaches its place through a pointer to member, either a table or a plain
        // vector; a null table pointer means the vector is the one to follow.
        if (t.table != nullptr) {
            EXPECT_TRUE(same_table(pw.embeddings.*(t.table), pg.embeddings.*(t.table)));
        } else {
            EXPECT_TRUE(same_span(pw.embeddings.*(t.vector), pg.embeddings.*(t.vector)));
        }
    }
    EXPECT_EQ(pw.kernels, pg.kernels);
    const EncoderDims& dw = want.dims();
    const EncoderDims& dg = got.dims();
    // Without layers the weights held in memory say nothing of I.
    EXPECT_EQ(std::vector<std::uint64_t>({dw.V, dw.H, dw.M, dw.T, dw.L, dw.heads, dw.d, dw.A}),
              std::vector<std::uint64_t>({dg.V, dg.H, dg.M, dg.T, dg.L, dg.heads, dg.d, dg.A}));
    if (dw.L > 0) {
        EXPECT_EQ(dw.I, dg.I);
    }
    // This has to stop the function, because the loop below indexes both layer lists by the length
    // of the first. ASSERT returns from this helper only; the calling test carries on with its
    // next check.
    ASSERT_EQ(pw.layers.size(), pg.layers.size());
    for (std::size_t l = 0; l < pw.layers.size(); ++l) {
        for (const EncoderTensor& t : LAYER_TENSORS) {
            SCOPED_TRACE("layer " + std::to_string(l) + " " + std::string(t.name));
            EXPECT_TRUE(same_span(pw.layers[l].*(t.place), pg.layers[l].*(t.place)));
        }
    }
    EXPECT_EQ(want.settings().pooling, got.settings().pooling);
    EXPECT_EQ(want.settings().activation, got.settings().activation);
    // Compared exactly, without a tolerance, because both paths are given the same configuration.
    EXPECT_EQ(want.settings().layer_norm_eps, got.settings().layer_norm_eps);
    EXPECT_EQ(want.settings().dropout_rate, got.settings().dropout_rate);
}

// Every place of the encoder lies in its arena of EncoderBuilder::arena_floats(dims) floats, on a
// 64-byte boundary, and no two overlap; the query | key | value stack holds all three parts.
::testing::AssertionResult places_apart(const TextEncoder& encoder) {
    const PreparedEncoder& pe = encoder.prepared();
    const EncoderDims& k = encoder.dims();
    std::vector<std::span<const float>> places;
    for (const EncoderTensor& t : EMBEDDING_TENSORS)
        places.push_back(t.table != nullptr ? (pe.embeddings.*(t.table)).values : pe.embeddings.*(t.vector));
    for (const EncoderLayer& layer : pe.layers) {
        // Only one span stands for the whole stack in the checks below, so its size is verified
        // here. With H = 8 and A = 6 the biases must number 18 and the packed weights must have
        // room for 18 outputs; a stack sized for the query alone would otherwise go unnoticed.
        if (layer.qkv_bias.size() != 3 * k.A || layer.qkv.size() != packed_panel_floats(k.H, 3 * k.A))
            return ::testing::AssertionFailure() << "the query | key | value stack is not of three parts";
        // Entries with a nonzero part are passed over: query, key and value share one stacked
        // place, and adding it three times would make it appear to overlap itself.
        for (const EncoderTensor& t : LAYER_TENSORS)
            if (t.part == 0) places.push_back(layer.*(t.place));
    }
    // An empty place may have a null address or share one with its neighbour, which the range and
    // overlap checks would report as failures.
    std::erase_if(places, [](std::span<const float> p) { return p.empty(); });  // they hold nothing
    // Once the places are ordered by address, comparing each with its successor is enough: if any
    // two overlap, some neighbouring pair does too.
    std::sort(places.begin(), places.end(), [](auto a, auto b) { return a.data() < b.data(); });
    const float* begin = pe.arena.get();
    // The end is worked out from the encoder's own dimensions, so a place counts as outside when
    // it passes what the builder says these dimensions need.
    const float* end = begin + EncoderBuilder::arena_floats(k);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const float* at = places[i].data();
        if (at < begin || at + places[i].size() > end) return ::testing::AssertionFailure() << "place " << i << " outside the arena";
        if (reinterpret_cast<std::uintptr_t>(at) % 64 != 0) return ::testing::AssertionFailure() << "place " << i << " not aligned";
        // A place may end exactly where the next begins, and gaps between places are allowed; the
        // last place has no successor to compare with.
        if (i + 1 < places.size() && at + places[i].size() > places[i + 1].data())
            return ::testing::AssertionFailure() << "places " << i << " and " << i + 1 << " overlap";
    }
    return ::testing::AssertionSuccess();
}

// A named change to small_recipe(). The change is a plain function pointer, so the lambdas in the
// table cannot capture anything.
struct ValidCase {
    const char* name;
    void (*adjust)(ModelRecipe&);
};

const ValidCase VALID_CASES[] = {
    {"F32", [](ModelRecipe&) {}},
    {"F16", [](ModelRecipe& r) { r.dtype = WriterDtype::F16; }},
    {"BF16", [](ModelRecipe& r) { r.dtype = WriterDtype::BF16; }},
    {"F64", [](ModelRecipe& r) { r.dtype = WriterDtype::F64; }},
    {"bert. names", [](ModelRecipe& r) { r.bert_prefix = true; }},
    {"unused extra tensors", [](ModelRecipe& r) { r.extra_tensors = true; }},
    {"no layers", [](ModelRecipe& r) { r.layers = 0; }},
    // 3 heads of 2: A = 6 < H = 8, and 3A = 18 outputs fill no panel evenly.
    {"attention narrower than the hidden width", [](ModelRecipe& r) { r.heads = 3; }},
    {"zero-width intermediate", [](ModelRecipe& r) { r.intermediate = 0; }},
    {"panels of more than one width", [](ModelRecipe& r) {
         // Heads of 40 / 5 = 8 make A = 40, so the stack has 3 x 40 = 120 outputs, beside 70 for
         // the intermediate projection.
         r.hidden = 40;
         r.heads = 5;
         r.intermediate = 70;
     }},
};

// The store path runs first and must succeed, so a recipe that yields an unusable file is not
// blamed on the loader. A failed ASSERT ends the whole test, and the later cases do not run.
TEST(LoadTextEncoder, SameEncoderAsTheStorePath) {
    for (const ValidCase& c : VALID_CASES) {
        SCOPED_TRACE(c.name);
        ModelRecipe recipe = small_recipe();
        c.adjust(recipe);
        TempDir dir;
        const std::string path =
            dir.write_file("model.safetensors", encode_safetensors(model_tensors(recipe, recipe.vocab_size)));
        const ModelConfig config = config_for(recipe);
        auto want = store_path(path, config);
        ASSERT_TRUE(want.ok()) << want.error().describe();
        auto got = load_text_encoder(path, config);
        ASSERT_TRUE(got.ok()) << got.error().describe();
        expect_same_encoder(want.value(), got.value());
        // Equal contents do not show that the places stay inside the arena or apart from each
        // other, so the layout is checked separately, on both encoders.
        EXPECT_TRUE(places_apart(want.value()));
        EXPECT_TRUE(places_apart(got.value()));
    }
}

// Writes v least significant byte first, whatever the byte order of the host, as the header length
// at the start of a safetensors file is stored. le64(2) is a byte of value 2 followed by seven
// zero bytes.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Returns a fresh list on each call, so a case can damage its tensors without affecting the
// others.
std::vector<WriterTensor> small_tensors() {
    const ModelRecipe r = small_recipe();
    return model_tensors(r, r.vocab_size);
}

// Returns a pointer into the vector, valid until elements are added or removed, or null for an
// unknown name. The callers below use the result directly, so they must ask for names that
// small_recipe() produces.
WriterTensor* find(std::vector<WriterTensor>& tensors, const std::string& name) {
    for (WriterTensor& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

// A file, or a valid file with an altered configuration, and the fault it must give. A null
// adjust_config leaves the configuration as it is.
struct RefusedCase {
    const char* name;
    std::string file;
    WeightsFault fault;
    void (*adjust_config)(ModelConfig&) = nullptr;
};

std::vector<RefusedCase> refused_cases() {
    std::vector<RefusedCase> cases;
    const std::string good = encode_safetensors(small_tensors());
    cases.push_back({"empty file", "", WeightsFault::HEADER_TOO_SMALL});
    // Seven bytes is the longest file that still cannot hold the eight-byte header length.
    cases.push_back({"seven bytes", std::string(7, '\0'), WeightsFault::HEADER_TOO_SMALL});
    // This file also ends long before such a header would, so the expected fault fixes the order
    // of checks: the limit comes before the comparison with the file's length.
    cases.push_back({"header length above the limit", le64(100'000'001) + "{}", WeightsFault::HEADER_TOO_LARGE});
    // The prefix promises three header bytes and only two follow.
    cases.push_back({"header past the end", le64(3) + "{}", WeightsFault::INVALID_HEADER_LENGTH});
    cases.push_back({"header not JSON", le64(2) + "{]", WeightsFault::INVALID_HEADER});
    // Together with the next case this pins the length from both sides: the data must end exactly
    // at the end of the file.
    cases.push_back({"one byte missing", good.substr(0, good.size() - 1), WeightsFault::DATA_NOT_COVERED});
    cases.push_back({"one byte too many", good + "x", WeightsFault::DATA_NOT_COVERED});
    // An empty header with no data after it is consistent in itself, so the refusal comes only
    // when a tensor is looked up.
    cases.push_back({"no tensors", le64(2) + "{}", WeightsFault::TENSOR_NOT_FOUND});
    {
        auto tensors = small_tensors();
        // Its single byte of data matches its shape, which leaves the type as the only ground for
        // refusal. The type counts even though the encoder has no use for the tensor.
        tensors.push_back(WriterTensor{"unused", "I8", {1}, "x"});
        cases.push_back({"unused I8", encode_safetensors(tensors), WeightsFault::REFUSED_TYPE});
    }
    {
        auto tensors = small_tensors();
        // The index follows the order in which model_tensors lists the tensors; a change of that
        // order changes which one is dropped here.
        tensors.erase(tensors.begin() + 20);  // a tensor of layer 0
        cases.push_back({"layer tensor missing", encode_safetensors(tensors), WeightsFault::TENSOR_NOT_FOUND});
    }
    {
        auto tensors = small_tensors();
        // Both the key and the value weight of layer 1 missing: the value weight is taken first.
        std::erase_if(tensors, [](const WriterTensor& t) {
            return t.name == "encoder.layer.1.attention.self.key.weight" ||
                   t.name == "encoder.layer.1.attention.self.value.weight";
        });
        // The fault alone would not tell which of the two tensors was missed first. The comparison
        // of the described errors does, as the description names the tensor.
        cases.push_back({"key and value missing", encode_safetensors(tensors), WeightsFault::TENSOR_NOT_FOUND});
    }
    {
        auto tensors = small_tensors();
        WriterTensor* t = find(tensors, "encoder.layer.0.intermediate.dense.weight");
        // Swapping the dimensions keeps the element and byte counts, so the file stays well formed
        // and only the check against the expected shape can refuse it.
        t->shape = {t->shape[1], t->shape[0]};
        cases.push_back({"intermediate weight transposed", encode_safetensors(tensors), WeightsFault::SHAPE_MISMATCH});
    }
    {
        auto tensors = small_tensors();
        WriterTensor* t = find(tensors, "embeddings.LayerNorm.bias");
        // This type takes one byte per element, so 32 elements fill the same 32 bytes as eight F32
        // values. The shape {32} is still wrong for a hidden width of 8.
        t->dtype = "F8_E8M0";
        t->shape = {32};
        t->bytes = std::string(32, '\x7f');
        cases.push_back({"raw-byte type taken", encode_safetensors(tensors), WeightsFault::SHAPE_MISMATCH});
        // With the shape put right, the type becomes the fault. The two cases together show that
        // the shape is checked before the conversion.
        t->shape = {8};
        t->bytes = std::string(8, '\x7f');
        cases.push_back({"raw-byte type of the right shape", encode_safetensors(tensors),
                         WeightsFault::UNCONVERTIBLE_TYPE});
    }
    cases.push_back({"no attention heads", good, WeightsFault::NO_ATTENTION_HEADS,
                     [](ModelConfig& c) { c.num_attention_heads = 0; }});
    // The lookup has to stop at the first layer the file lacks. Setting aside room for a trillion
    // layers beforehand would exhaust memory instead of giving this error.
    cases.push_back({"more layers than the file", good, WeightsFault::TENSOR_NOT_FOUND,
                     [](ModelConfig& c) { c.num_hidden_layers = 1'000'000'000'000ULL; }});
    {
        // The same prefixed names load in VALID_CASES, where the configuration keeps its model
        // type; clearing it is what makes the lookup fail.
        ModelRecipe r = small_recipe();
        r.bert_prefix = true;
        cases.push_back({"bert. names without a model type", encode_safetensors(model_tensors(r, r.vocab_size)),
                         WeightsFault::TENSOR_NOT_FOUND, [](ModelConfig& c) { c.model_type.reset(); }});
    }
    return cases;
}

// The listed fault is checked on the store path, and the loader is then held to that path's error.
// The configuration is built anew for each case, so an adjustment does not carry over to the next.
TEST(LoadTextEncoder, SameErrorsAsTheStorePath) {
    for (const RefusedCase& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write_file("model.safetensors", c.file);
        ModelConfig config = config_for(small_recipe());
        if (c.adjust_config != nullptr) c.adjust_config(config);
        auto want = store_path(path, config);
        ASSERT_FALSE(want.ok());
        EXPECT_EQ(want.error().fault, c.fault) << want.error().describe();
        auto got = load_text_encoder(path, config);
        ASSERT_FALSE(got.ok());
        // Comparing the full description covers the details in the text as well as the kind of
        // fault.
        EXPECT_EQ(got.error().describe(), want.error().describe());
    }
}

TEST(LoadTextEncoder, FilesThatCannotBeRead) {
    TempDir dir;
    const ModelConfig config = config_for(small_recipe());
    const std::string fifo = dir.path() + "/fifo";
    // A plain blocking open of a FIFO for reading waits until a writer appears, so a loader that
    // opened it that way would hang here rather than fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing", dir.path() + "/missing"},
        {"a directory", dir.path()},
        {"a FIFO without a writer", fifo},
        {"a character device", "/dev/zero"},
    };
    // /dev/zero can be opened and read without end, so it has to be refused for its kind and not
    // for a failed read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = load_text_encoder(c.path, config);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().fault, WeightsFault::FILE_UNREADABLE) << got.error().describe();
    }
}

// A sparse file of 16 GiB whose header claims no tensors is refused from its length alone.
TEST(LoadTextEncoder, LengthDisagreeingWithTheHeaderIsRefusedWithoutReadingTheData) {
    TempDir dir;
    const std::string path = dir.write_file("model.safetensors", le64(2) + "{}");
    // Extending the file leaves a hole that takes up no disk blocks. The header accounts for 8 + 2
    // = 10 bytes, against a length of 2^34. The off_t operand keeps the shift from overflowing an
    // int.
    ASSERT_EQ(::truncate(path.c_str(), off_t{16} << 30), 0);
    auto got = load_text_encoder(path, config_for(small_recipe()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().fault, WeightsFault::DATA_NOT_COVERED);
}

// The reader under the loader: exact reads within the length fstat gave, and a file that grew or
// shrank since it was opened is noticed.
TEST(RegularFile, ReadsWithinTheOpenedLengthAndNoticesChanges) {
    TempDir dir;
    const std::string path = dir.write_file("f", "abcdefgh");
    auto file = open_regular_file(path);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->size(), 8u);
    char buf[8] = {};
    // Offset 2 plus 6 bytes ends exactly at the length of 8, the furthest a read may go.
    ASSERT_TRUE(file->read_at(2, buf, 6).ok());
    EXPECT_EQ(std::string(buf, 6), "cdefgh");
    // 3 + 6 = 9 passes the end by one byte, and the read is refused as a whole rather than cut
    // short. An offset beyond the end is refused even for zero bytes, as the next line shows.
    EXPECT_FALSE(file->read_at(3, buf, 6).ok());
    EXPECT_FALSE(file->read_at(9, buf, 0).ok());
    EXPECT_TRUE(file->check_unchanged().ok());

    // This relies on write_file rewriting the existing file in place: the open descriptor would
    // not see the growth if a new file took over the name.
    dir.write_file("f", "abcdefghi");
    auto grown = file->check_unchanged();
    ASSERT_FALSE(grown.ok());
    EXPECT_NE(grown.error().message.find("grew"), std::string::npos) << grown.error().message;

    dir.write_file("f", "abc");
    EXPECT_FALSE(file->check_unchanged().ok());
    // The request still fits the length of 8 recorded at opening, so the bounds check lets it
    // through; the shrinkage shows only when the data runs out after three bytes.
    auto short_read = file->read_at(0, buf, 8);
    ASSERT_FALSE(short_read.ok());
    EXPECT_NE(short_read.error().message.find("shrank"), std::string::npos) << short_read.error().message;
}

}  // namespace
