#pragma once
// The band layout that the shipped band-split models share.

#include <cstddef>
#include <vector>

namespace ovri::quib::music::tessel::engine {

// The 62 band widths in bins, lowest band first: 24 x 2, 12 x 4, 8 x 12,
// 8 x 24, 8 x 48, then 128 and 129 (1025 bins in all).
std::vector<std::size_t> standard_band_widths();

}  // namespace ovri::quib::music::tessel::engine
