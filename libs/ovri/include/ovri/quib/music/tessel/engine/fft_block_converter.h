#pragma once
// A synchronous FFT sample-rate converter for fixed blocks: every call takes
// exactly `block_in` frames per channel and gives back exactly `block_out`.
//
// Each block is zero-padded to twice its length, transformed, low-pass
// filtered against aliasing and imaging (a Blackman-Harris windowed sinc
// whose stop band begins at the lower of the two Nyquist frequencies),
// transformed back at the output length and overlap-added onto the tail of
// the previous block. block_in / from_rate must equal block_out / to_rate.
//
// The output trails the input by `latency_frames()` output frames (the
// filter's delay); nothing compensates it. Converting is not thread-safe: one
// converter per thread.
//
//   auto conv = FftBlockConverter::create(48000, 44100, 1120, 1029, 2);
//   const float* in[2] = {left, right};     // 1120 frames each
//   float* out[2] = {left_out, right_out};  // room for 1029 frames each
//   conv->process(in, out);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace ovri::quib::music::tessel::engine {

class FftBlockConverter {
 public:
  // Fails with a text for a zero rate, block or channel count, and for
  // blocks whose lengths do not stand in the ratio of the rates.
  static common::Result<FftBlockConverter> create(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t block_in,
                                                  std::size_t block_out, std::size_t channels);
  FftBlockConverter(FftBlockConverter&&) noexcept;
  FftBlockConverter& operator=(FftBlockConverter&&) noexcept;
  ~FftBlockConverter();

  // Converts one block: in[c] holds block_in frames of channel c, out[c]
  // receives block_out frames. Fails when the channel count differs from
  // the one the converter was made for.
  common::Result<void> process(std::span<const float* const> in, std::span<float* const> out);

  std::size_t block_in() const;
  std::size_t block_out() const;
  // Output frames between an input event and its image in the output.
  double latency_frames() const;

 private:
  struct Impl;
  explicit FftBlockConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovri::quib::music::tessel::engine
