#include "tools/mimik/rave_model.h"

#include <fmt/format.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::app::tools::mimik {

namespace {

std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

// The module's answer to the samples, or the error text.
common::Result<at::Tensor> run_rave_model(torch::jit::script::Module& module, std::span<const float> samples) {
  torch::NoGradGuard no_grad;
  at::Tensor input;
  try {
    const auto n = static_cast<std::int64_t>(samples.size());
    input = at::from_blob(const_cast<float*>(samples.data()), {n}, at::kFloat)
                .clone()
                .reshape({1, 1, n})
                .to(at::kFloat)
                .to(at::kCPU);
  } catch (const std::exception& e) {
    return common::fail("Task failed: " + error_text(e), "task");
  }
  try {
    return module.forward({input}).toTensor();
  } catch (const std::exception& e) {
    return common::fail("RAVE inference failed: " + error_text(e), "inference");
  }
}

}  // namespace

common::Result<std::vector<float>> run_rave_transfer(const std::filesystem::path& model_file,
                                                     std::span<const float> samples) {
  torch::jit::script::Module module;
  try {
    module = torch::jit::load(model_file.string());
  } catch (const std::exception& e) {
    return common::fail("Failed to load RAVE model: " + error_text(e), "load");
  }
  auto output = run_rave_model(module, samples);
  if (!output) return common::fail(output.error());

  at::Tensor flat;
  try {
    flat = *output;
    if (flat.dim() == 3 && flat.size(1) > 1) flat = flat.select(1, 0);
    flat = flat.reshape({-1});
  } catch (const std::exception& e) {
    return common::fail("Task failed: " + error_text(e), "task");
  }
  std::vector<float> samples_out;
  try {
    const at::Tensor values = flat.to(at::kCPU).to(at::kFloat).contiguous();
    const float* data = values.data_ptr<float>();
    samples_out.assign(data, data + values.numel());
  } catch (const std::exception& e) {
    return common::fail("Failed to extract output tensor: " + error_text(e), "extract");
  }
  // An empty answer is no audio either: it would end as a WAV file of no
  // samples reported as a finished transfer.
  if (samples_out.empty()) return common::fail("RAVE inference failed: the output holds no samples", "inference");
  // A broken model answers NaN or infinity: that is no audio, and the peak
  // scaling after it would pass it on into the file.
  const auto bad = static_cast<std::size_t>(
      std::count_if(samples_out.begin(), samples_out.end(), [](float v) { return !std::isfinite(v); }));
  if (bad > 0) {
    return common::fail(fmt::format("RAVE inference failed: the output holds NaN or infinity ({} of {} samples)", bad,
                                    samples_out.size()),
                        "inference");
  }
  return samples_out;
}

}  // namespace velmora::app::tools::mimik
