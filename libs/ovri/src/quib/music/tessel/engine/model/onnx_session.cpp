// ONNX sessions on OpenCV's DNN module. onnxruntime is not available on this
// platform; the DNN module's CPU back end runs every execution-provider mode.

#include "ovri/quib/music/tessel/engine/model/onnx_session.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/read_file.h"
#include "quib/music/tessel/engine/model/onnx_graph.h"
#include "quib/music/tessel/engine/model/onnx_layer_check.h"

namespace ovri::quib::music::tessel::engine::model {

namespace log = common::log;

inline constexpr std::string_view kInferenceTarget = "ovri::quib::music::tessel::engine::inference";
inline constexpr int kIntraOpThreads = 4;

// State of one session. build_session fills the fields before the session is handed out; after
// that run_onnx_chunk changes only net and checked_shape, and does so under run.
struct OnnxSession::Impl {
  cv::dnn::Net net;
  std::string input_name;
  std::string output_name;
  ExecutionProvider provider = ExecutionProvider::Auto;
  std::array<std::size_t, 4> input_shape{};
  std::mutex run;  // the network keeps per-run state: one chunk at a time
  // The chunk shape whose layer shapes were last checked (under `run`).
  std::array<std::size_t, 4> checked_shape{};
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
ExecutionProvider OnnxSession::provider() const { return impl_->provider; }
// The same text for each provider mode, since build_session sets the OpenCV back end and the CPU
// target whatever the mode.
std::string_view OnnxSession::backend() const { return "opencv-cpu"; }
const std::array<std::size_t, 4>& OnnxSession::input_shape() const { return impl_->input_shape; }

namespace {

// OpenCV's description without its "> " quoting and line breaks.
std::string cv_error_text(const cv::Exception& e) {
  std::string text = e.err.empty() ? e.msg : e.err;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "> " counts as quoting only at the start of a line; the extra ++i and the loop's own step
    // over its two characters. The lines "> a" and "> b" become "a b".
    if ((i == 0 || text[i - 1] == '\n') && text.compare(i, 2, "> ") == 0) {
      ++i;
      continue;
    }
    if (text[i] == '\n') {
      // Several breaks in a row leave one space, and breaks before the first text leave none.
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += text[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::unexpected<SeparationError> load_failed(std::string_view reason) {
  return inference_error(fmt::format("Failed to load ONNX model: {}", reason));
}

// Thread count and OpenCV's own console logging, once per process.
void configure_opencv() {
  // The lock is held while the settings are applied, so a second thread loading a model at the
  // same time waits until they are in force.
  static std::mutex lock;
  static bool done = false;
  std::lock_guard guard(lock);
  if (done) return;
  cv::setNumThreads(kIntraOpThreads);
  // Failures come back to us as exceptions and are reported with our texts.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  done = true;
}

// The mode's line, and for a mode that names an accelerator the warnings that
// it is absent: every session runs on the CPU back end.
void log_provider(ExecutionProvider provider) {
  struct Mode {
    std::string_view line;
    std::string_view absent;  // the accelerator the mode asks for, if any
    std::string_view reason;
  };
  static constexpr std::string_view kNoCoreMl = "CoreML does not exist on this platform";
  const Mode mode = [provider]() -> Mode {
    switch (provider) {
      case ExecutionProvider::Cpu:
        return {"Using CPU execution provider", {}, {}};
      case ExecutionProvider::Auto:
        return {"Trying CoreML EP, fallback to CPU", "CoreML", kNoCoreMl};
      case ExecutionProvider::CoreML:
        return {"Using CoreML EP (all compute units)", "CoreML", kNoCoreMl};
      case ExecutionProvider::CoreMLGpu:
        return {"Using CoreML EP (CPU + GPU)", "CoreML", kNoCoreMl};
      case ExecutionProvider::CoreMLAne:
        return {"Using CoreML EP (CPU + Neural Engine)", "CoreML", kNoCoreMl};
      case ExecutionProvider::Cuda:
        return {"Using CUDA execution provider", "CUDA", "this build has no CUDA support"};
    }
    // Reached only for a value that matches none of the cases; its empty absent means no warnings
    // follow.
    return {"Using CPU execution provider", {}, {}};
  }();
  log::info(kInferenceTarget, mode.line, {log::field("device", execution_provider_text(provider))});
  if (mode.absent.empty()) return;
  log::warn(kInferenceTarget, "Execution provider could not be registered",
            {log::field("provider", mode.absent), log::field("reason", mode.reason)});
  log::warn(kInferenceTarget,
            "No execution provider of the session options could be registered; the session runs on the CPU");
}

// Shared by both public builders. The order matters: the graph is checked and rewritten before the
// importer reads it, and the layer parameters are checked once the network exists. A failure in
// these steps, returned or thrown, comes back as a "Failed to load ONNX model" error, and the
// half-built Impl is freed with its unique_ptr.
SeparationResult<OnnxSession> build_session(std::span<const std::byte> model, ExecutionProvider provider,
                                            const std::array<std::size_t, 4>& input_shape, std::string_view where) {
  configure_opencv();
  log_provider(provider);

  auto impl = std::make_unique<OnnxSession::Impl>();
  try {
    auto prepared = prepare_onnx_graph(model, input_shape);
    if (!prepared) return load_failed(prepared.error());
    // The importer parses the bytes during this call; prepared wipes them when the try block ends,
    // so nothing may keep a pointer into them.
    impl->net = cv::dnn::readNetFromONNX(prepared->bytes.data(), prepared->bytes.size());
    if (impl->net.empty()) return load_failed("the importer returned an empty network");
    impl->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    if (auto checked = check_layer_parameters(impl->net, input_shape); !checked) return load_failed(checked.error());
    // Recorded so that the first chunk of this shape skips the check in run_onnx_chunk.
    impl->checked_shape = input_shape;
    // Copied out because prepared ends with the try block, while each run needs the names to feed
    // the input and fetch the output.
    impl->input_name = prepared->input_name;
    impl->output_name = prepared->output_name;
    log::debug(
        kInferenceTarget, "ONNX graph prepared for import",
        {log::field("dropped_identities", prepared->dropped_identities),
         log::field("pinned_dims", prepared->pinned_dims), log::field("normalized_axes", prepared->normalized_axes),
         log::field("input", impl->input_name), log::field("output", impl->output_name)});
  } catch (const cv::Exception& e) {
    return load_failed(cv_error_text(e));
  } catch (const std::exception& e) {
    return load_failed(e.what());
  }
  impl->provider = provider;
  impl->input_shape = input_shape;
  log::debug(kInferenceTarget, "Loaded ONNX model",
             {log::field("path", where), log::field("device", execution_provider_name(provider))});
  return OnnxSession(std::move(impl));
}

// m.size.p points at m.dims lengths, so this works for any number of dimensions: a 2 by 3 matrix
// gives "[2, 3]".
std::string shape_text(const cv::Mat& m) {
  std::vector<int> dims(m.size.p, m.size.p + m.dims);
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

SeparationResult<OnnxSession> build_onnx_session(const std::filesystem::path& model_path, ExecutionProvider provider,
                                                 const std::array<std::size_t, 4>& input_shape) {
  // With an error code exists() does not throw; a path that cannot be examined also reads as false
  // and gives the not-found text.
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    // build_session is not reached on this path, so the mode is logged here; a load from a path
    // then logs it once, whether or not the file can be read.
    log_provider(provider);
    return load_failed(fmt::format("model file not found: {}", model_path.string()));
  }
  const auto bytes = common::read_file(model_path);
  if (!bytes) {
    log_provider(provider);
    return load_failed(fmt::format("{}: {}", model_path.string(), bytes.error().message));
  }
  return build_session(std::as_bytes(std::span(*bytes)), provider, input_shape, model_path.string());
}

SeparationResult<OnnxSession> build_onnx_session_from_bytes(std::span<const std::byte> model,
                                                            ExecutionProvider provider,
                                                            const std::array<std::size_t, 4>& input_shape) {
  return build_session(model, provider, input_shape, fmt::format("(memory, {} bytes)", model.size()));
}

// Feeds one chunk through the network and copies the result out. Each stage has its own error
// prefix, which tells whether the input, the inference or the output failed. The lock is held
// until return, because the output Mat may share memory with the network and must be copied before
// another chunk runs.
SeparationResult<ChunkTensor> run_onnx_chunk(OnnxSession& session, const ChunkTensor& input) {
  auto& impl = session.impl();
  std::lock_guard guard(impl.run);

  cv::Mat output;
  try {
    // The DNN module takes int dimensions; a product that wraps must not pass.
    const auto count = checked_product(input.shape);
    // Each dimension is tested on its own as well as the product: the shape [0, 4294967296, 1, 1]
    // multiplies to 0 and would match an empty value list, yet its second dimension does not fit
    // an int.
    const bool fits_int = std::all_of(input.shape.begin(), input.shape.end(),
                                      [](std::size_t d) { return d <= static_cast<std::size_t>(INT_MAX); });
    if (!count || !fits_int || input.values.size() != *count) {
      return inference_error(fmt::format("Input tensor failed: {} values for the shape [{}]", input.values.size(),
                                         fmt::join(input.shape, ", ")));
    }
    int sizes[4];
    for (int d = 0; d < 4; ++d) sizes[d] = static_cast<int>(input.shape[static_cast<std::size_t>(d)]);
    // setInput copies the blob; the wrapper only borrows the caller's values.
    const cv::Mat blob(4, sizes, CV_32F, const_cast<float*>(input.values.data()));
    impl.net.setInput(blob, impl.input_name);
  } catch (const cv::Exception& e) {
    return inference_error(fmt::format("Input tensor failed: {}", cv_error_text(e)));
  } catch (const std::exception& e) {
    return inference_error(fmt::format("Input tensor failed: {}", e.what()));
  }

  try {
    // A chunk of another shape than the one checked at load gives every
    // layer other input shapes: the parameters are checked against those.
    if (input.shape != impl.checked_shape) {
      if (auto checked = check_layer_parameters(impl.net, input.shape); !checked) {
        return inference_error(fmt::format("Inference failed: {}", checked.error()));
      }
      // Stored only after the check passed, so a refused shape is checked again next time. Only
      // the last shape is remembered: after loading with shape A, chunks of shapes B, A, A run the
      // check for the first two.
      impl.checked_shape = input.shape;
    }
    output = impl.net.forward(impl.output_name);
  } catch (const cv::Exception& e) {
    return inference_error(fmt::format("Inference failed: {}", cv_error_text(e)));
  } catch (const std::exception& e) {
    return inference_error(fmt::format("Inference failed: {}", e.what()));
  }

  if (output.depth() != CV_32F || output.channels() != 1) {
    return inference_error(fmt::format("Output extraction failed: the output holds {} values, not 32-bit floats",
                                       cv::typeToString(output.type())));
  }
  // The result's shape is filled from four output dimensions below, so an output with more or
  // fewer cannot be passed on.
  if (output.dims != 4) {
    return inference_error(fmt::format("Expected 4D output, got {}D: {}", output.dims, shape_text(output)));
  }

  try {
    ChunkTensor result;
    for (int d = 0; d < 4; ++d) result.shape[static_cast<std::size_t>(d)] = static_cast<std::size_t>(output.size[d]);
    // A Mat may have gaps between its rows; a clone is packed, which the single pointer walk below
    // relies on. A Mat that is already packed is shared here without copying its data.
    const cv::Mat dense = output.isContinuous() ? output : output.clone();
    const float* values = dense.ptr<float>();
    result.values.assign(values, values + result.element_count());
    return result;
  } catch (const cv::Exception& e) {
    return inference_error(fmt::format("Output reshape failed: {}", cv_error_text(e)));
  } catch (const std::exception& e) {
    return inference_error(fmt::format("Output reshape failed: {}", e.what()));
  }
}

}  // namespace ovri::quib::music::tessel::engine::model
