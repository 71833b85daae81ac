/*
 * Turns interleaved audio of any channel count into interleaved stereo by giving each input
 * channel a left and a right weight. Counts of zero, one and two take short paths that never look
 * at the channel mask. For the rest, to_stereo walks the set bits of the mask, asks weights_of for
 * each one, derives one common scale from the weight totals, and then mixes frame by frame. No
 * state is kept between calls.
 */
#include "tools/stem_audio/downmix.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velmora::app::tools::stem_audio {

namespace {

constexpr float kSide = 0.70710678f;

struct Weights {
  float left = 0.0f;
  float right = 0.0f;
};

// Speaker bits of the WAVE channel mask.
enum : std::uint64_t {
  kFrontLeft = 1u << 0,
  kFrontRight = 1u << 1,
  kFrontCentre = 1u << 2,
  kLowFrequency = 1u << 3,
  kBackLeft = 1u << 4,
  kBackRight = 1u << 5,
  kFrontLeftOfCentre = 1u << 6,
  kFrontRightOfCentre = 1u << 7,
  kBackCentre = 1u << 8,
  kSideLeft = 1u << 9,
  kSideRight = 1u << 10,
  kTopCentre = 1u << 11,
  kTopFrontLeft = 1u << 12,
  kTopFrontCentre = 1u << 13,
  kTopFrontRight = 1u << 14,
  kTopBackLeft = 1u << 15,
  kTopBackCentre = 1u << 16,
  kTopBackRight = 1u << 17,
};
// Bit 35 does not fit the 32-bit shifts used above, so it is built from a 64-bit one.
constexpr std::uint64_t kSecondLowFrequency = std::uint64_t{1} << 35;

Weights weights_of(std::uint64_t bit) {
  switch (bit) {
    case kFrontLeft:
    case kFrontLeftOfCentre:
      return {1.0f, 0.0f};
    case kFrontRight:
    case kFrontRightOfCentre:
      return {0.0f, 1.0f};
    case kBackLeft:
    case kSideLeft:
    case kTopFrontLeft:
    case kTopBackLeft:
      return {kSide, 0.0f};
    case kBackRight:
    case kSideRight:
    case kTopFrontRight:
    case kTopBackRight:
      return {0.0f, kSide};
    case kLowFrequency:
    case kSecondLowFrequency:
      return {0.0f, 0.0f};
    default:  // centre speakers and positions without a side
      return {kSide, kSide};
  }
}

// Counts without a case of their own, such as 9, name only front left and right; to_stereo then
// gives the remaining channels kSide to both sides.
std::uint64_t default_mask(std::uint16_t channels) {
  switch (channels) {
    case 3:
      return kFrontLeft | kFrontRight | kFrontCentre;
    case 4:
      return kFrontLeft | kFrontRight | kBackLeft | kBackRight;
    case 5:
      return kFrontLeft | kFrontRight | kFrontCentre | kBackLeft | kBackRight;
    case 6:
      return kFrontLeft | kFrontRight | kFrontCentre | kLowFrequency | kBackLeft | kBackRight;
    case 7:
      return kFrontLeft | kFrontRight | kFrontCentre | kLowFrequency | kBackCentre | kSideLeft | kSideRight;
    case 8:
      return kFrontLeft | kFrontRight | kFrontCentre | kLowFrequency | kBackLeft | kBackRight | kSideLeft | kSideRight;
    default:
      return kFrontLeft | kFrontRight;
  }
}

}  // namespace

std::vector<float> to_stereo(std::vector<float> samples, std::uint16_t channels, std::uint64_t channel_mask) {
  // Returning on zero here also keeps the division below from dividing by zero.
  if (channels == 2 || channels == 0) return samples;
  // Integer division drops an incomplete last frame.
  const std::size_t frames = samples.size() / channels;
  std::vector<float> out(frames * 2);
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = samples[i];
    return out;
  }
  std::uint64_t mask = channel_mask != 0 ? channel_mask : default_mask(channels);
  std::vector<Weights> w(channels);
  for (auto& weight : w) {
    // The mask has fewer bits than there are channels, so this channel has no known position.
    // Surplus bits in a mask are simply never reached.
    if (mask == 0) {
      weight = {kSide, kSide};
      continue;
    }
    // For mask 0xC this gives 0x4, the next line leaves 0x8, and the following channel takes that.
    const std::uint64_t bit = mask & (~mask + 1);  // lowest set bit
    mask &= mask - 1;
    weight = weights_of(bit);
  }
  float sum_left = 0.0f;
  float sum_right = 0.0f;
  for (const auto& weight : w) {
    sum_left += weight.left;
    sum_right += weight.right;
  }
  // The default six-channel layout sums to 1 + 0.7071 + 0.7071 = 2.4142 per side, so the scale is
  // about 0.414. The 1.0 floor keeps quiet layouts from being amplified and avoids dividing by
  // zero when every channel is dropped.
  const float scale = 1.0f / std::max({sum_left, sum_right, 1.0f});
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = samples.data() + i * channels;
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      left += frame[c] * w[c].left;
      right += frame[c] * w[c].right;
    }
    out[2 * i] = left * scale;
    out[2 * i + 1] = right * scale;
  }
  return out;
}

}  // namespace velmora::app::tools::stem_audio
