#pragma once
// The SCNet separation network on the tensor library (CPU), loaded from a sizes
// file and weights under the published network's parameter names, and the run
// of one chunk through it. The tensor types stay inside the library.
//
// Sizes file, a JSON object with the published constructor's arguments (other
// keys are ignored):
//   "dims":        channel widths, input first: [4, 8, 16] = two encoder and
//                  two decoder layers
//   "band_SR":     the bands' shares of the frequency axis (the first two are read)
//   "band_stride": down-/up-sampling factor per band (three)
//   "band_kernel": kernel length per band (three)
//   "conv_depths": residual layers in each band's convolution module (three)
//   "num_dplayer": separation layers
// Everything else (channel counts, kernel sizes, LSTM widths) is read from the
// weights' shapes; the group norms are one-group norms with epsilon 1e-5 and
// the convolutions pad (k - 1) / 2, as in the published network.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "ovri/quib/music/tessel/engine/model/chunk_tensor.h"
#include "ovri/quib/music/tessel/engine/separation_error.h"

namespace ovri::quib::music::tessel::engine::scnet {

class ScnetNetwork {
 public:
  struct Impl;
  explicit ScnetNetwork(std::unique_ptr<Impl> impl);
  ~ScnetNetwork();
  ScnetNetwork(ScnetNetwork&&) noexcept;
  ScnetNetwork& operator=(ScnetNetwork&&) noexcept;

  std::size_t encoder_layer_count() const;
  std::size_t separation_layer_count() const;
  std::size_t decoder_layer_count() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the network from the sizes JSON and safetensors bytes (borrowed for
// the call; every weight is copied). Errors: Config "Invalid SCNet sizes: {}",
// Inference "SafeTensors parse failed: {}", Inference "SCNet load failed: {}"
// (a missing weight, a wrong rank or element type, a bound the forward pass
// could not run with).
SeparationResult<ScnetNetwork> load_scnet_network(std::string_view sizes_json, std::span<const std::byte> weights);

// The same from files. Unreadable files: Io "Failed to read SCNet sizes: {}" or
// "Failed to read SCNet weights: {}".
SeparationResult<ScnetNetwork> load_scnet_network_from_files(const std::filesystem::path& sizes_path,
                                                             const std::filesystem::path& weights_path);

// Runs one chunk's tensor (1, 2 x channels, bins, frames) through the network.
// Errors (Inference), each followed by the tensor library's description:
// "Input tensor conversion failed: ", "Tensor library inference failed: ",
// "Output shape error: ", "Device transfer failed: ", "Flatten failed: ",
// "To vec failed: ", "Output reshape failed: ".
SeparationResult<model::ChunkTensor> run_scnet_chunk(const ScnetNetwork& network, const model::ChunkTensor& input);

}  // namespace ovri::quib::music::tessel::engine::scnet
