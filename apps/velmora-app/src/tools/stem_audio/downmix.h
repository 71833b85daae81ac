#pragma once
// Interleaved audio of any channel count made stereo for the engines.
//
// One channel goes to both sides unchanged; two are left as they are. More
// are mixed by speaker position: front left and right (and left and right of
// centre) at full weight to their side, every other left or right speaker
// (side, back, top) at 0.7071 to its side, centre speakers at 0.7071 to both,
// low-frequency channels dropped, channels of unknown position at 0.7071 to
// both; then both sides are scaled by the same factor so that the mix cannot
// exceed full scale. Positions come from the channel mask (WAVE bit order;
// channels take its set bits from the lowest), else from the usual layout of
// the count: 3 L R C, 4 L R BL BR, 5 L R C BL BR, 6 L R C LFE BL BR,
// 7 L R C LFE BC SL SR, 8 L R C LFE BL BR SL SR.

#include <cstdint>
#include <vector>

namespace velmora::app::tools::stem_audio {

std::vector<float> to_stereo(std::vector<float> samples, std::uint16_t channels, std::uint64_t channel_mask);

}  // namespace velmora::app::tools::stem_audio
