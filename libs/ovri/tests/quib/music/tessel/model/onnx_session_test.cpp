// ONNX sessions on OpenCV's DNN module against PyTorch's own outputs of the
// same exported nets, the execution-provider modes and the load and run errors.

#include "ovri/quib/music/tessel/engine/model/onnx_session.h"

#include <gtest/gtest.h>

#include "bsroformer/bsroformer_fixture.h"
#include "engine_model_test_support.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::model;
using namespace engine_model_test;
using bsroformer_test::LogCapture;

using OnnxSessionTest = NetsTest;

// Exported nets (convolutions, instance norms, GELU, a dense layer over
// frequency, strided and transposed convolutions, shape-dependent reshapes)
// give PyTorch's output; both import rewrites are needed for them.
TEST_F(OnnxSessionTest, ExportedNetsMatchPyTorch) {
  struct Row {
    const char* net;
    const char* what;
  };
  for (const Row& row : std::vector<Row>{{"tfc13", "opset 13, stereo"},
                                         {"tfc17", "opset 17, stereo"},
                                         {"tfc_mono", "opset 17, mono"},
                                         {"known2048", "known answer"}}) {
    SCOPED_TRACE(row.what);
    const ChunkTensor input = net_tensor(row.net, "input");
    const ChunkTensor expected = net_tensor(row.net, "output");
    auto session = build_onnx_session(net(row.net) / "model.onnx", ExecutionProvider::Cpu, input.shape);
    ASSERT_TRUE(session.has_value()) << fmt_separation_error(session.error());
    EXPECT_EQ(session->input_shape(), input.shape);
    const auto output = run_onnx_chunk(*session, input);
    ASSERT_TRUE(output.has_value()) << fmt_separation_error(output.error());
    EXPECT_EQ(output->shape, expected.shape);
    ASSERT_EQ(output->values.size(), expected.values.size());
    EXPECT_LE(relative_difference(output->values, expected.values), 1e-4);
  }
}

// Loading from bytes gives the same network as loading the file.
TEST_F(OnnxSessionTest, LoadsFromBytes) {
  const ChunkTensor input = net_tensor("tfc17", "input");
  std::vector<std::byte> bytes = tessel_test::read_bytes(net("tfc17") / "model.onnx");
  auto from_bytes = build_onnx_session_from_bytes(bytes, ExecutionProvider::Auto, input.shape);
  std::fill(bytes.begin(), bytes.end(), std::byte{0});  // the caller wipes its copy at once
  ASSERT_TRUE(from_bytes.has_value()) << fmt_separation_error(from_bytes.error());
  auto from_file = build_onnx_session(net("tfc17") / "model.onnx", ExecutionProvider::Auto, input.shape);
  ASSERT_TRUE(from_file.has_value());
  const auto a = run_onnx_chunk(*from_bytes, input);
  const auto b = run_onnx_chunk(*from_file, input);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->values, b->values);
}

// Every mode runs on the CPU back end; the accelerator modes log that their
// provider is absent, and nothing claims it was enabled.
TEST_F(OnnxSessionTest, ExecutionProviders) {
  struct Row {
    ExecutionProvider provider;
    std::string name, text, line;
    bool absent;  // warns that the provider could not be registered
  };
  const std::vector<Row> rows = {
      {ExecutionProvider::Auto, "Auto", "auto", "Trying CoreML EP, fallback to CPU", true},
      {ExecutionProvider::Cpu, "Cpu", "cpu", "Using CPU execution provider", false},
      {ExecutionProvider::CoreML, "CoreML", "coreml-all", "Using CoreML EP (all compute units)", true},
      {ExecutionProvider::CoreMLGpu, "CoreMLGpu", "coreml-gpu", "Using CoreML EP (CPU + GPU)", true},
      {ExecutionProvider::CoreMLAne, "CoreMLAne", "coreml-ane", "Using CoreML EP (CPU + Neural Engine)", true},
      {ExecutionProvider::Cuda, "Cuda", "cuda", "Using CUDA execution provider", true},
  };
  const ChunkTensor input = net_tensor("known2048", "input");
  const ChunkTensor expected = net_tensor("known2048", "output");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(execution_provider_name(row.provider), row.name);
    EXPECT_EQ(execution_provider_text(row.provider), row.text);
    LogCapture::instance().mark();
    auto session = build_onnx_session(net("known2048") / "model.onnx", row.provider, input.shape);
    ASSERT_TRUE(session.has_value()) << fmt_separation_error(session.error());
    const std::string log = LogCapture::instance().since_mark();
    EXPECT_NE(log.find(row.line + " device=" + row.text), std::string::npos) << log;
    EXPECT_EQ(log.find("Execution provider could not be registered") != std::string::npos, row.absent) << log;
    EXPECT_EQ(log.find("the session runs on the CPU") != std::string::npos, row.absent) << log;
    EXPECT_EQ(log.find("CoreML EP enabled"), std::string::npos) << log;
    EXPECT_EQ(session->provider(), row.provider);
    EXPECT_EQ(session->backend(), "opencv-cpu");
    const auto output = run_onnx_chunk(*session, input);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->values, expected.values);
  }
}

TEST_F(OnnxSessionTest, LoadFailures) {
  test_support::TempDir dir;
  std::ofstream(dir / "text.onnx") << "not a model";
  std::ofstream(dir / "empty.onnx");
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::string text;  // the whole display text, or its start when `prefix_only`
    bool prefix_only;
  };
  const std::vector<Row> rows = {
      {"missing file", dir / "absent.onnx",
       "Inference error: Failed to load ONNX model: model file not found: " + (dir / "absent.onnx").string(), false},
      {"text", dir / "text.onnx",
       "Inference error: Failed to load ONNX model: not an ONNX model (the protobuf message does not parse)", false},
      {"empty file", dir / "empty.onnx",
       "Inference error: Failed to load ONNX model: not an ONNX model (the protobuf message does not parse)", false},
      {"unsupported operator", net("unsupported") / "model.onnx",
       "Inference error: Failed to load ONNX model: Node [EyeLike@ai.onnx]", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto session = build_onnx_session(row.path, ExecutionProvider::Cpu, {1, 4, 64, 33});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, SeparationErrorKind::Inference);
    const std::string shown = fmt_separation_error(session.error());
    if (row.prefix_only) {
      EXPECT_EQ(shown.rfind(row.text, 0), 0u) << shown;
      EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    } else {
      EXPECT_EQ(shown, row.text);
    }
  }
}

// The models of onnx_malformed.py, written into `dir`.
void write_malformed_models(const std::filesystem::path& dir) {
  const auto made = test_support::run(
      {kPython, (test_support::source_dir() / "libs/ovri/tests/quib/music/tessel/model/onnx_malformed.py").string(),
       dir.string()});
  ASSERT_EQ(made.exit_code, 0) << "the malformed models could not be written: " << made.err;
}

// Models whose stored tensors do not match their shapes or whose node
// attributes the importer cannot take, made at test time by
// onnx_malformed.py (the onnx package and numpy): the importer would read past
// a short tensor's end, divide by the dimensions of a weight it could not
// read, dereference a weight that is not there, divide by a group, stride or
// weight dimension of 0 (killing the process with SIGFPE), index its shape
// arrays with an axis the input lacks, or read a normalization's parameters
// past their end for every channel beyond the first. Each is refused before
// it runs; the intact model loads and computes y = 2 x + w with w[i] = i / 8,
// and the sound single-node models (a negative Gather axis among them)
// compute numpy's answer.
TEST(OnnxImportCheckTest, MalformedTensorsAreRefused) {
  test_support::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_malformed_models(dir.path()));

  struct Row {
    const char* model;
    std::string reason;  // after "Failed to load ONNX model: "; empty: loads
  };
  const std::vector<Row> rows = {
      {"good", ""},
      {"external", "the initializer k keeps its data in an external file, which is not supported"},
      {"short_raw", "the initializer w holds 8 bytes of data, its shape [1, 4, 2, 3] of FLOAT needs 96"},
      {"short_floats", "the initializer w holds 3 values, its shape [1, 4, 2, 3] of FLOAT needs 24"},
      {"short_int64", "the initializer shape holds 2 values, its shape [4] of INT64 needs 4"},
      {"short_constant",
       "the attribute value of node const_w (Constant) holds 8 bytes of data, its shape [1, 4, 2, 3] of FLOAT needs "
       "96"},
      {"negative_dim", "the initializer w has the negative dimension -4"},
      {"huge_dim", "the initializer w has the dimension 2147483648, more than 2147483647"},
      {"overflowing_dims",
       "the initializer w has the shape [2147483647, 2147483647, 2147483647], too many elements to address"},
      {"undefined_type", "the initializer w has the unsupported element type 0"},
      {"reshape_huge", "the input shape of node reshape (Reshape) holds 4294967296, not between -1 and 2147483647"},
      {"reshape_too_many",
       "the input shape of node reshape (Reshape) is [1, 65536, 65536, 3], more than 2147483647 elements"},
      {"reshape_below_minus_one", "the input shape of node reshape (Reshape) holds -2, not between -1 and 2147483647"},
      {"missing_weight", "node conv (Conv) reads k, which no graph input, initializer or earlier node provides"},
      {"conv_group_0", "the attribute group of node conv (Conv) is 0, not between 1 and 2147483647"},
      {"conv_group_float", "the attribute group of node conv (Conv) holds something other than integers"},
      {"conv_strides_0", "the attribute strides of node conv (Conv) holds 0, not between 1 and 2147483647"},
      {"conv_strides_huge", "the attribute strides of node conv (Conv) holds 4294967296, not between 1 and 2147483647"},
      {"conv_dilations_0", "the attribute dilations of node conv (Conv) holds 0, not between 1 and 2147483647"},
      {"conv_pads_negative", "the attribute pads of node conv (Conv) holds -1, not between 0 and 2147483647"},
      {"conv_pads_short", "the attribute pads of node conv (Conv) holds 1 values, a kernel of 2 spatial axes needs 4"},
      {"conv_kernel_mismatch",
       "the attribute kernel_shape of node conv (Conv) is [3, 3], its weight k has the kernel [1, 1]"},
      {"conv_weight_empty", "the weight k of node conv (Conv) has the shape [4, 0, 1, 1], which holds nothing"},
      {"convt_group_0", "the attribute group of node convt (ConvTranspose) is 0, not between 1 and 2147483647"},
      {"pool_strides_0", "the attribute strides of node pool (AveragePool) holds 0, not between 1 and 2147483647"},
      {"gather_axis_past", "the attribute axis of node gather (Gather) is 4, outside [-4, 3] for its input of rank 4"},
      {"slice_axis_past", "the input slice_axes of node slice (Slice) is 4, outside [-4, 3] for its input of rank 4"},
      {"transpose_perm_past",
       "the attribute perm of node transpose (Transpose) is [0, 1, 2, 7], not an order of the 4 axes of its input"},
      {"bn_short", "the normalization bn holds 1 values of a parameter for its 4 channels"},
      {"in_short", "the normalization norm holds 1 values of a parameter for its 4 channels"},
      {"bn_bias_empty", "the input bias of node bn (BatchNormalization) holds no values"},
      {"bn_var_empty", "the input var of node bn (BatchNormalization) holds no values"},
      {"in_scale_empty", "the input s of node norm (InstanceNormalization) holds no values"},
      // Sound models: numpy's answer.
      {"bn_good", ""},
      {"in_good", ""},
      {"gather_negative_axis", ""},
      {"slice_good", ""},
      {"transpose_good", ""},
  };
  ChunkTensor input{{1, 4, 2, 3}, std::vector<float>(24)};
  for (std::size_t i = 0; i < input.values.size(); ++i) input.values[i] = static_cast<float>(i);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    auto session = build_onnx_session(dir / (std::string(row.model) + ".onnx"), ExecutionProvider::Cpu, input.shape);
    if (!row.reason.empty()) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(),
                (SeparationError{SeparationErrorKind::Inference, "Failed to load ONNX model: " + row.reason}))
          << fmt_separation_error(session.error());
      continue;
    }
    ASSERT_TRUE(session.has_value()) << fmt_separation_error(session.error());
    const auto output = run_onnx_chunk(*session, input);
    ASSERT_TRUE(output.has_value()) << fmt_separation_error(output.error());
    const auto answer = dir / (std::string(row.model) + ".expected.json");
    if (std::string_view(row.model) != "good") {
      const auto expected = nlohmann::json::parse(tessel_test::read_text(answer));
      EXPECT_EQ(std::vector<std::size_t>(output->shape.begin(), output->shape.end()),
                expected.at("shape").get<std::vector<std::size_t>>());
      const auto values = expected.at("values").get<std::vector<float>>();
      ASSERT_EQ(output->values.size(), values.size());
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(output->values[i], values[i], 1e-4f) << i;
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(answer));
    EXPECT_EQ(output->shape, input.shape);
    ASSERT_EQ(output->values.size(), input.values.size());
    for (std::size_t i = 0; i < input.values.size(); ++i) {
      EXPECT_FLOAT_EQ(output->values[i], 2.0f * static_cast<float>(i) + static_cast<float>(i) / 8.0f) << i;
    }
  }
}

// A normalization checked for the chunk shape of its load is checked again
// for a chunk of another shape: 8 channels through parameters for 4 are
// refused before they run, and the shape of the load still runs after it.
TEST(OnnxImportCheckTest, OtherChunkShapesAreCheckedBeforeTheyRun) {
  test_support::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_malformed_models(dir.path()));
  ChunkTensor input{{1, 4, 2, 3}, std::vector<float>(24)};
  for (std::size_t i = 0; i < input.values.size(); ++i) input.values[i] = static_cast<float>(i);
  auto session = build_onnx_session(dir / "bn_good.onnx", ExecutionProvider::Cpu, input.shape);
  ASSERT_TRUE(session.has_value()) << fmt_separation_error(session.error());

  const ChunkTensor wider{{1, 8, 2, 3}, std::vector<float>(48, 1.0f)};
  const auto refused = run_onnx_chunk(*session, wider);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (SeparationError{SeparationErrorKind::Inference,
                                              "Inference failed: the normalization bn holds 4 values of a parameter "
                                              "for its 8 channels"}))
      << fmt_separation_error(refused.error());
  const auto again = run_onnx_chunk(*session, input);
  ASSERT_TRUE(again.has_value()) << fmt_separation_error(again.error());
  ASSERT_EQ(again->values.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(again->values[i], (static_cast<float>(i) - 3.0f) + 0.5f) << i;
}

TEST_F(OnnxSessionTest, RunFailures) {
  const ChunkTensor input = net_tensor("rank3_2049", "input");
  auto rank3 = build_onnx_session(net("rank3_2049") / "model.onnx", ExecutionProvider::Cpu, input.shape);
  ASSERT_TRUE(rank3.has_value()) << fmt_separation_error(rank3.error());
  const auto three_axes = run_onnx_chunk(*rank3, input);
  ASSERT_FALSE(three_axes.has_value());
  EXPECT_EQ(fmt_separation_error(three_axes.error()), "Inference error: Expected 4D output, got 3D: [1, 8, 2049]");

  ChunkTensor torn = input;
  torn.values.pop_back();
  const auto short_input = run_onnx_chunk(*rank3, torn);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(fmt_separation_error(short_input.error()),
            "Inference error: Input tensor failed: 40979 values for the shape [1, 4, 2049, 5]");
  // 2^62 x 4 wraps to 0 values: no values must not pass for that shape.
  const ChunkTensor wrapped{{std::size_t{1} << 62, 4, 1, 1}, {}};
  const auto wrapped_input = run_onnx_chunk(*rank3, wrapped);
  ASSERT_FALSE(wrapped_input.has_value());
  EXPECT_EQ(fmt_separation_error(wrapped_input.error()),
            "Inference error: Input tensor failed: 0 values for the shape [4611686018427387904, 4, 1, 1]");

  // A chunk whose shape differs from the one the graph was pinned to.
  const ChunkTensor tfc_input = net_tensor("tfc17", "input");
  auto tfc = build_onnx_session(net("tfc17") / "model.onnx", ExecutionProvider::Cpu, tfc_input.shape);
  ASSERT_TRUE(tfc.has_value());
  ChunkTensor wider{{1, 4, 32, 33}, std::vector<float>(4 * 32 * 33, 0.5f)};
  const auto mismatch = run_onnx_chunk(*tfc, wider);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(fmt_separation_error(mismatch.error()).rfind("Inference error: Inference failed: ", 0), 0u)
      << fmt_separation_error(mismatch.error());
}

}  // namespace
