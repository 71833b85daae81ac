/*
 * Lists how many STFT bins each of the 62 bands takes, in order; they sum to 1025, matching an
 * n_fft of 2048.
 */
#include "ovri/quib/music/tessel/engine/band_widths.h"

namespace ovri::quib::music::tessel::engine {

std::vector<std::size_t> standard_band_widths() {
  std::vector<std::size_t> widths;
  widths.insert(widths.end(), 24, 2);
  widths.insert(widths.end(), 12, 4);
  widths.insert(widths.end(), 8, 12);
  widths.insert(widths.end(), 8, 24);
  widths.insert(widths.end(), 8, 48);
  widths.push_back(128);
  widths.push_back(129);
  return widths;
}

}  // namespace ovri::quib::music::tessel::engine
