/*
 * Turns the configuration into input sizes: the channel count, and for each band the count of real
 * and imaginary values over the channels.
 */
#include "ovri/quib/music/tessel/engine/bsroformer/config.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

std::size_t channel_count(const BsRoformerConfig& config) { return config.stereo ? 2 : 1; }

std::vector<std::size_t> band_input_widths(const BsRoformerConfig& config) {
  std::vector<std::size_t> widths;
  widths.reserve(config.band_widths.size());
  // A band 3 bins wide in stereo takes 2 * 3 * 2 = 12 values.
  for (std::size_t w : config.band_widths) widths.push_back(2 * w * channel_count(config));
  return widths;
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
