// Weight loading: names, shapes, element types and the error texts; the
// precision choice; the error type's forms.

#include <gtest/gtest.h>

#include <cstring>

#include "bsroformer_fixture.h"
#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "safetensors_builder.h"

namespace {

using namespace bsroformer_test;
using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::bsroformer;
using tessel_test::BuiltTensor;

// The fixture's tensors as builder entries, in file order.
std::vector<BuiltTensor> fixture_tensors() {
  // The bytes are read once per process, while each call parses them again and copies every
  // tensor, so a row that edits its entries can't change what the next row starts from.
  static const auto bytes = fixture_weights();
  auto file = SafetensorsFile::parse(bytes);
  EXPECT_TRUE(file.has_value());
  std::vector<BuiltTensor> out;
  for (const auto& view : file->tensors()) {
    // The element type becomes text here, which lets a row put any type name in the header without
    // touching the data.
    BuiltTensor t{.name = view.name, .dtype = std::string(dtype_name(view.dtype)), .shape = view.shape, .data = {}};
    t.data.assign(view.data.begin(), view.data.end());
    out.push_back(std::move(t));
  }
  return out;
}

// Reads the bytes as 32-bit floats and returns the same values as 16-bit floats, two bytes per
// value. For example, 8 input bytes are 2 floats and give 4 output bytes. The input size must be a
// multiple of 4.
std::vector<std::byte> f16_bytes(const std::vector<std::byte>& f32) {
  // from_blob takes a pointer to non-const data and makes a view without copying. The cast is only
  // for that signature: the conversion to half writes into a new tensor, so the input bytes stay
  // as they were.
  const at::Tensor t = at::from_blob(const_cast<std::byte*>(f32.data()), {static_cast<std::int64_t>(f32.size() / 4)})
                           .to(at::kHalf)
                           .contiguous();
  std::vector<std::byte> out(f32.size() / 2);
  std::memcpy(out.data(), t.data_ptr(), out.size());
  return out;
}

// A band's input width is its bin count times two parts (real and imaginary) times the channel
// count. In stereo that is 4 per bin: 1025 bins give 4100 features, the first band's 2 bins give 8
// and the last band's 129 bins give 516. With stereo off the factor is 2, so the last band falls
// to 258.
TEST(BsRoformerConfigTest, StandardBandsTileTheSpectrum) {
  BsRoformerConfig c = builtin_vocals_config();
  ASSERT_EQ(c.band_widths.size(), 62u);
  std::size_t bins = 0, features = 0;
  for (auto w : c.band_widths) bins += w;
  const auto widths = band_input_widths(c);
  for (auto w : widths) features += w;
  EXPECT_EQ(bins, 1025u);
  EXPECT_EQ(features, 4100u);
  EXPECT_EQ(widths.front(), 8u);
  EXPECT_EQ(widths.back(), 516u);
  c.stereo = false;
  EXPECT_EQ(band_input_widths(c).back(), 258u);
}

// Loader outcomes by the file's content, with the exact error texts.
TEST(BsRoformerLoaderTest, FileContentTable) {
  // The bytes come from a function so that a row's file is built only when that row runs, inside
  // its trace. The config edit is applied to a fresh fixture config, which lets a row break either
  // side of the match between file and model.
  struct Row {
    std::string name;
    std::function<std::vector<std::byte>()> bytes;
    std::function<void(BsRoformerConfig&)> config;
    std::string error;  // empty: loads
  };
  // Wraps an edit of the tensor list into a function that builds the whole file. The edit is
  // captured by value because the returned function runs later, in the loop, when the argument of
  // this call is gone.
  auto with = [](std::function<void(std::vector<BuiltTensor>&)> edit) {
    return [edit] {
      auto tensors = fixture_tensors();
      edit(tensors);
      return tessel_test::build_safetensors(tensors);
    };
  };
  auto none = [](BsRoformerConfig&) {};
  const std::vector<Row> rows = {
      {"complete file", with([](auto&) {}), none, ""},
      {"extra tensors are ignored", with([](auto& t) {
         // The entry is well formed and its four data bytes fit shape {1}, so the only unusual
         // thing about it is a name the model doesn't ask for.
         t.push_back({.name = "unused.weight", .dtype = "F32", .shape = {1}, .data = tessel_test::f32_bytes({1.0f})});
       }),
       none, ""},
      {"half-precision weights are widened", with([](auto& t) {
         // Data and type name have to change together: the shape stays the same, so the byte count
         // only fits the header if the type says two bytes per element.
         for (auto& x : t) {
           x.data = f16_bytes(x.data);
           x.dtype = "F16";
         }
       }),
       none, ""},
      {"no layer pairs", with([](auto&) {}), [](BsRoformerConfig& c) { c.depth = 0; }, ""},
      {"no mask estimators", with([](auto&) {}), [](BsRoformerConfig& c) { c.num_stems = 0; }, ""},
      {"empty bytes", [] { return std::vector<std::byte>{}; }, none,
       "SafeTensors parse failed: header too small: the file holds 0 bytes, fewer than 8"},
      {"header length past the data",
       [] {
         // The format starts with an 8-byte little-endian header length. Setting only the first
         // byte to 0x40 gives length 64, and nothing follows those 8 bytes, so the length check
         // has to refuse it.
         std::vector<std::byte> b(8, std::byte{0});
         b[0] = std::byte{0x40};
         return b;
       },
       none, "SafeTensors parse failed: invalid header length 64: the file holds 0 bytes after it"},
      {"missing final norm",
       with([](auto& t) { std::erase_if(t, [](auto& x) { return x.name == "final_norm.gamma"; }); }), none,
       "BS-RoFormer load failed: cannot find tensor final_norm.gamma"},
      {"missing rotary frequencies", with([](auto& t) {
         // The name is in the second layer pair, so this row also shows that loading goes past the
         // first pair and looks up the frequencies there.
         std::erase_if(t, [](auto& x) { return x.name == "layers.1.1.layers.0.0.rotary_embed.freqs"; });
       }),
       none, "BS-RoFormer load failed: cannot find tensor layers.1.1.layers.0.0.rotary_embed.freqs"},
      {"band 0 projection transposed", with([](auto& t) {
         // Swapping the sides keeps 12 x 8 = 96 elements, so the file still parses and only the
         // loader's comparison of shapes can refuse it.
         for (auto& x : t)
           if (x.name == "band_split.to_features.0.1.weight") x.shape = {8, 12};
       }),
       none,
       "BS-RoFormer load failed: unexpected shape for band_split.to_features.0.1.weight: expected [12, 8], got [8, "
       "12]"},
      {"wider model than the file", with([](auto&) {}), [](BsRoformerConfig& c) { c.dim = 16; },
       "BS-RoFormer load failed: unexpected shape for band_split.to_features.0.1.weight: expected [16, 8], got [12, "
       "8]"},
      {"integer weights", with([](auto& t) {
         // I32 is four bytes wide like F32, so the data still fits the header and the refusal
         // comes from the loader's type check, not from the parser.
         for (auto& x : t)
           if (x.name == "final_norm.gamma") x.dtype = "I32";
       }),
       none, "BS-RoFormer load failed: unsupported dtype I32 for final_norm.gamma"},
      {"third stem missing", with([](auto&) {}), [](BsRoformerConfig& c) { c.num_stems = 3; },
       "BS-RoFormer load failed: cannot find tensor mask_estimators.2.to_freqs.0.0.0.weight"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BsRoformerConfig config = fixture_config();
    row.config(config);
    // The empty precision text doesn't ask for half precision, so the rows depend only on the
    // bytes and the config.
    auto loaded = load_bsroformer_from_bytes(row.bytes(), config, "");
    if (row.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      // The counts follow the config, not the file. With depth 0 or num_stems 0 the fixture's
      // layers or mask estimators are simply left over, and the engine reports zero of them.
      EXPECT_EQ(loaded->layer_count(), config.depth);
      EXPECT_EQ(loaded->stem_count(), config.num_stems);
      // This also holds for the half-precision row: its weights arrive as F16 and the engine still
      // runs in 32-bit float.
      EXPECT_EQ(loaded->dtype_name(), "Float");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind, SeparationErrorKind::Inference);
      EXPECT_EQ(loaded.error().text, row.error);
      // The stored text has no kind prefix; the display form adds it. Comparing both keeps the
      // prefix from slipping into the text and appearing twice.
      EXPECT_EQ(fmt_separation_error(loaded.error()), "Inference error: " + row.error);
    }
  }
}

// Half precision is asked for by exactly "fp16"; the CPU runs it as 32-bit
// float and says so.
TEST(BsRoformerLoaderTest, PrecisionText) {
  const auto bytes = fixture_weights();
  struct Row {
    std::string precision;
    bool asks_half;
  };
  // The match is on the whole text, case included and without trimming, so "FP16" and "fp16 " with
  // its trailing space count as no request. They still load without an error.
  for (const Row& row :
       std::vector<Row>{{"fp16", true}, {"FP16", false}, {"fp16 ", false}, {"auto", false}, {"", false}}) {
    SCOPED_TRACE(row.precision);
    // The mark limits the log text to this row's load; otherwise a message from the "fp16" row
    // would still be found in the rows after it.
    LogCapture::instance().mark();
    auto loaded = load_bsroformer_from_bytes(bytes, fixture_config(), row.precision);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->dtype_name(), "Float");
    const std::string log = LogCapture::instance().since_mark();
    // Comparing the search result with the flag tests both directions: the line must appear for
    // "fp16" and must be absent for the other texts.
    EXPECT_EQ(log.find("Using fp16 (half precision)") != std::string::npos, row.asks_half) << log;
    EXPECT_EQ(log.find("fp16 is not available on the CPU device; running in 32-bit float") != std::string::npos,
              row.asks_half);
    EXPECT_NE(log.find("Vavu device + precision selected device=cpu dtype=Float"), std::string::npos) << log;
    EXPECT_NE(log.find("BS-RoFormer model loaded depth=2 bands=62 stems=2"), std::string::npos) << log;
  }
}

TEST(BsRoformerLoaderTest, BuiltInConfigurationFromFile) {
  test_support::TempDir dir;
  auto missing = load_bsroformer_from_file(dir / "absent.safetensors", ComputeDevice::Cpu);
  ASSERT_FALSE(missing.has_value());
  // The debug form shows the kind's name and the quoted text. Errors of the file loader start with
  // "BS-RoFormer load failed", also when reading or parsing fails, while the bytes loader says
  // "SafeTensors parse failed" for a parse error.
  EXPECT_EQ(debug_separation_error(missing.error()),
            "Inference(\"BS-RoFormer load failed: Failed to read safetensors: No such file or directory\")");

  // The fixture's six-times narrower model does not fit the built-in shape.
  auto narrow = load_bsroformer_from_file(fixture_dir() / "weights.safetensors", default_gpu_or_cpu());
  // Without a config argument the built-in one applies. The first band's projection has matching
  // input width 8, but 12 rows where 512 are expected, so the load stops at that tensor.
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().text,
            "BS-RoFormer load failed: unexpected shape for band_split.to_features.0.1.weight: expected [512, 8], got "
            "[12, 8]");

  const auto empty = dir / "empty.safetensors";
  // With no tensors given, the helper leaves a file of 0 bytes. It exists and can be opened, so
  // the load gets past reading and fails in the parser.
  tessel_test::write_f32(empty, {});
  auto bad = load_bsroformer_from_file(empty, ComputeDevice::Cpu);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "BS-RoFormer load failed: header too small: the file holds 0 bytes, fewer than 8");
}

// A model file that is truncated or rewritten while its engine runs does not
// reach the engine: it owns its weights once loaded.
TEST(BsRoformerLoaderTest, EngineFromFileOwnsItsWeights) {
  test_support::TempDir dir;
  const auto path = dir / "model.safetensors";
  // The test cuts the file to nothing below, so it works on a copy and leaves the shared fixture
  // intact.
  std::filesystem::copy_file(fixture_dir() / "weights.safetensors", path);
  auto from_file = load_bsroformer_from_file(path, ComputeDevice::Cpu, fixture_config());
  ASSERT_TRUE(from_file.has_value()) << from_file.error().text;
  // The cut comes after loading and before the first forward pass. An engine that still read its
  // weights through the file would no longer find them there.
  std::filesystem::resize_file(path, 0);

  const auto bytes = fixture_weights();
  // This engine never saw the file on disk, so its output shows what the intact weights give.
  auto from_bytes = load_bsroformer_from_bytes(bytes, fixture_config(), "fp32");
  ASSERT_TRUE(from_bytes.has_value());
  const auto all = fixture_input();
  const std::span<const float> song(all.data(), 2 * 8192);
  const auto a = separate_bsroformer(*from_file, song);
  const auto b = separate_bsroformer(*from_bytes, song);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->stems.size(), b->stems.size());
  // The samples must be equal bit for bit, with no tolerance: both engines hold the same weights
  // and run the same input on the same device.
  for (std::size_t s = 0; s < a->stems.size(); ++s) EXPECT_EQ(a->stems[s].samples, b->stems[s].samples);
}

TEST(SeparationErrorTest, DisplayAndDebugForms) {
  struct Row {
    SeparationErrorKind kind;
    std::string text, display, debug;
  };
  const std::vector<Row> rows = {
      {SeparationErrorKind::Io, "x", "IO error: x", "Io(\"x\")"},
      {SeparationErrorKind::Config, "x", "Config error: x", "Config(\"x\")"},
      {SeparationErrorKind::Stft, "x", "STFT error: x", "Stft(\"x\")"},
      {SeparationErrorKind::Inference, "a \"b\" \\ c\nd\te\x01", "Inference error: a \"b\" \\ c\nd\te\x01",
       "Inference(\"a \\\"b\\\" \\\\ c\\nd\\te\\u{1}\")"},
      {SeparationErrorKind::Audio, "", "Audio error: ", "Audio(\"\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    const SeparationError e{row.kind, row.text};
    EXPECT_EQ(fmt_separation_error(e), row.display);
    EXPECT_EQ(debug_separation_error(e), row.debug);
    // The common error carries the display form, so the kind stays readable after the conversion.
    EXPECT_EQ(to_common_error(e).message, row.display);
  }
}

}  // namespace
