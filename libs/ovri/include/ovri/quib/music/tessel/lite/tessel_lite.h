#pragma once
// Tessel Lite: a TFC-TDF U-Net that separates a stereo song into vocals and the
// rest, on libtorch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/stft.h"
#include "ovri/quib/music/tessel/separation.h"
#include "ovri/quib/music/tessel/weights.h"

namespace ovri::quib::music::tessel::lite {

inline constexpr std::string_view kLogTarget = "velmora_lib::tools::tessel_lite";

struct TesselLiteModel {
  Device device = Device::Cpu;
  WeightMap weights;
  std::size_t n_fft = 8192;
  std::size_t hop = 1024;
  std::size_t dim_f = 4096;  // bins fed to the network; the top bin is dropped
  std::size_t dim_t = 256;
  std::size_t chunk_size = 261120;
  std::size_t num_channels = 2;
  std::size_t num_subbands = 4;
  std::size_t num_scales = 5;
  std::size_t num_blocks_per_scale = 2;
  std::size_t base_channels = 128;
  std::size_t growth = 128;
  std::size_t bottleneck_factor = 4;
  std::array<std::size_t, 2> scale{2, 2};  // (time, frequency)
  std::size_t num_instruments = 2;         // 0 vocals, 1 other
  std::size_t num_overlap = 4;
  double eps = 1e-5;
  std::uint32_t sample_rate = 44100;

  engine::StftSettings stft_settings() const {
    return {.n_fft = n_fft, .hop = hop, .win = n_fft, .center = true, .normalized = false};
  }
};

// Loads the weights (keymapped, F16/BF16 widened to F32) onto `device`.
common::Result<TesselLiteModel> load_tessel_lite_weights(std::span<const std::byte> bytes, Device device,
                                                         std::span<const std::string> keymap);

// Separates interleaved stereo 44100 Hz samples into "vocals" and "other".
// Errors: kind common::kCancelled with kCancelledText when cancelled; otherwise
// the network's failure text.
common::Result<SeparatedStems> separate_tessel_lite(const TesselLiteModel& model, std::span<const float> samples,
                                                    const SeparateParams& params = {});

}  // namespace ovri::quib::music::tessel::lite
