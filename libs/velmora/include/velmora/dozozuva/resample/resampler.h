#pragma once
// "dragonbone": a band-limited windowed-sinc sample-rate converter (sinc
// length 256, cut-off 0.95 of the lower Nyquist frequency, 256-fold
// oversampled table with cubic interpolation, Blackman-Harris squared window).
// Output frame j sits exactly at input time j * source_rate / target_rate: the
// converter's delay is compensated, and after `flush` the output holds exactly
// round(input_frames * target_rate / source_rate) frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"

namespace velmora::dozozuva::resample {

inline constexpr std::string_view kStage = "dragonbone";

struct ResamplerParams {
  std::size_t sinc_len = 256;
  double f_cutoff = 0.95;  // fraction of the lower of the two Nyquist frequencies
  std::size_t oversampling = 256;
};

class Resampler {
 public:
  // Fails (resample error in "dragonbone") for a zero rate or no channels.
  static common::Result<Resampler> create(std::uint32_t source_rate, std::uint32_t target_rate,
                                          std::uint16_t channels, ResamplerParams params = {});
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // Feeds interleaved frames (a trailing partial frame is ignored) and appends
  // every output frame that the input seen so far determines.
  void process(const float* interleaved, std::size_t frames, std::vector<float>& out);
  // Ends the input: appends the remaining frames up to the exact total length.
  void flush(std::vector<float>& out);

  // round(frames * target / source), the whole output length for `frames` input frames.
  static std::uint64_t output_length(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate);

 private:
  struct Impl;
  explicit Resampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::dozozuva::resample
