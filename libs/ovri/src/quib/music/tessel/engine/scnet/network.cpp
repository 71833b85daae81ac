// The SCNet network behind the engine facade: one chunk through it.

#include <c10/util/Exception.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ovri/quib/music/tessel/engine/scnet/scnet_network.h"
#include "quib/music/tessel/engine/scnet/network_impl.h"

namespace ovri::quib::music::tessel::engine::scnet {

// The special members are defined here because Impl is complete only in network_impl.h, and
// destroying or replacing the owned Impl needs the full type.
ScnetNetwork::ScnetNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScnetNetwork::~ScnetNetwork() = default;
ScnetNetwork::ScnetNetwork(ScnetNetwork&&) noexcept = default;
ScnetNetwork& ScnetNetwork::operator=(ScnetNetwork&&) noexcept = default;
// The counts read through impl_, so they must not be called on a network that has been moved from.
std::size_t ScnetNetwork::encoder_layer_count() const { return impl_->model.encoder_layers.size(); }
std::size_t ScnetNetwork::separation_layer_count() const { return impl_->model.num_separation_layers; }
std::size_t ScnetNetwork::decoder_layer_count() const { return impl_->model.decoder_layers.size(); }

// For a c10::Error, what() carries the backtrace as well, hence the cast. Other exceptions give
// their plain what().
std::string torch_error_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const c10::Error*>(&e)) return error->what_without_backtrace();
  return e.what();
}

SeparationResult<model::ChunkTensor> run_scnet_chunk(const ScnetNetwork& network, const model::ChunkTensor& input) {
  const auto& impl = network.impl();
  // Holds until the function returns, so no step below records autograd state.
  c10::InferenceMode guard;
  // Each step's failure carries its own prefix, then the library's text.
  const auto failed = [](std::string_view step, const std::exception& e) {
    return inference_error(fmt::format("{}{}", step, torch_error_text(e)));
  };

  at::Tensor x;
  try {
    // Must come before from_blob, which takes the shape on trust and would read past the end of a
    // shorter buffer.
    if (input.values.size() != input.element_count()) {
      throw std::invalid_argument(
          fmt::format("{} values for the shape [{}]", input.values.size(), fmt::join(input.shape, ", ")));
    }
    std::vector<std::int64_t> shape(input.shape.begin(), input.shape.end());
    // from_blob only borrows the caller's memory. The forced copy gives x its own storage even
    // when device and type already match, where to() would hand back the same tensor, so nothing
    // writes through the const_cast.
    x = at::from_blob(const_cast<float*>(input.values.data()), shape, at::TensorOptions().dtype(at::kFloat))
            .to(impl.device, at::kFloat, /*non_blocking=*/false, /*copy=*/true);
  } catch (const std::exception& e) {
    return failed("Input tensor conversion failed: ", e);
  }

  at::Tensor y;
  try {
    y = scnet_forward(impl.model, x);
  } catch (const std::exception& e) {
    return failed("Tensor library inference failed: ", e);
  }
  // The shape loop at the end reads sizes 0 to 3, so another rank is refused here.
  if (y.dim() != 4) {
    return inference_error(fmt::format("Output shape error: expected 4 dimensions, got {}", y.dim()));
  }
  try {
    y = y.to(at::kCPU);
  } catch (const std::exception& e) {
    return failed("Device transfer failed: ", e);
  }
  at::Tensor flat;
  try {
    // The copy below walks numel() adjacent floats, which needs dense row-major storage. y itself
    // keeps the four sizes for the result.
    flat = y.flatten().contiguous();
  } catch (const std::exception& e) {
    return failed("Flatten failed: ", e);
  }
  std::vector<float> values;
  try {
    // data_ptr<float> throws for another element type, which is reported as this step's failure.
    const float* data = flat.data_ptr<float>();
    values.assign(data, data + flat.numel());
  } catch (const std::exception& e) {
    return failed("To vec failed: ", e);
  }
  try {
    model::ChunkTensor out;
    for (std::size_t d = 0; d < 4; ++d) out.shape[d] = static_cast<std::size_t>(y.size(static_cast<std::int64_t>(d)));
    if (out.element_count() != values.size()) {
      throw std::length_error(fmt::format("{} values for the shape [{}]", values.size(), fmt::join(out.shape, ", ")));
    }
    out.values = std::move(values);
    return out;
  } catch (const std::exception& e) {
    return failed("Output reshape failed: ", e);
  }
}

}  // namespace ovri::quib::music::tessel::engine::scnet
