// libFuzzer entry over the ONNX import: the graph checks and rewrites, then
// OpenCV's importer and the layer checks (its shape inference) on whatever
// they accept. The importer's exceptions are ordinary refusals; a crash (a
// division by zero too), an out-of-bounds read or a leak is a finding.

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "quib/music/tessel/engine/model/onnx_graph.h"
#include "quib/music/tessel/engine/model/onnx_layer_check.h"

using ovri::quib::music::tessel::engine::model::check_layer_parameters;
using ovri::quib::music::tessel::engine::model::prepare_onnx_graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(1);
    return true;
  }();
  (void)configured;
  const auto prepared = prepare_onnx_graph({reinterpret_cast<const std::byte*>(data), size}, {1, 4, 2, 3});
  if (!prepared) return 0;
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(prepared->bytes.data(), prepared->bytes.size());
    (void)check_layer_parameters(net, {1, 4, 2, 3});
  } catch (const cv::Exception&) {
  } catch (const std::exception&) {
  }
  return 0;
}
