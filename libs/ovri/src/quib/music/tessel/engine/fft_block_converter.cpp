/*
 * Converts audio between two sample rates block by block, by filtering and resizing its spectrum.
 * create() checks that both block lengths span the same time, designs a low-pass filter and stores
 * its spectrum. process() transforms each zero-padded block, multiplies it by the filter, carries
 * the shared bins over and transforms back at the output length. The second half of each result is
 * kept per channel and added to the next block, so blocks must arrive in order. All channels pass
 * through the same work buffers, so one converter cannot process two blocks at once.
 */
#include "ovri/quib/music/tessel/engine/fft_block_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include "quib/music/tessel/engine/fftw_plan.h"

namespace ovri::quib::music::tessel::engine {

namespace {

// Blackman-Harris (4 terms) over n points.
double blackman_harris(std::size_t i, std::size_t n) {
  // A single point would divide by zero below.
  if (n < 2) return 1.0;
  const double x = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

// The limit at 0, where the quotient would be 0 / 0; the filter's centre tap lands there.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); }

// The low-pass filter: `taps` (odd) points centred on (taps - 1) / 2, unit
// gain at 0 Hz, cut off so that its stop band begins at `nyquist` (cycles per
// input sample).
std::vector<double> design_filter(std::size_t taps, double nyquist) {
  const double half_transition = 4.0 / static_cast<double>(taps);  // main lobe of the window
  // The cutoff sits below `nyquist` by the transition width: 1001 taps and 0.5 give about 0.496.
  // Very short filters would push it to zero or below, so it stops at half of `nyquist`.
  const double cutoff = std::max(nyquist - half_transition, nyquist * 0.5);
  const double centre = static_cast<double>(taps - 1) / 2.0;
  std::vector<double> h(taps);
  for (std::size_t i = 0; i < taps; ++i)
    h[i] = 2.0 * cutoff * sinc(2.0 * cutoff * (static_cast<double>(i) - centre)) * blackman_harris(i, taps);
  // Dividing by the sum gives unit gain at 0 Hz, so a constant signal keeps its level.
  const double sum = std::accumulate(h.begin(), h.end(), 0.0);
  for (double& v : h) v /= sum;
  return h;
}

}  // namespace

struct FftBlockConverter::Impl {
  std::size_t block_in = 0;
  std::size_t block_out = 0;
  std::size_t channels = 0;
  std::size_t kept_bins = 0;  // bins carried from the input spectrum to the output one
  double latency = 0.0;

  std::vector<std::complex<float>> filter;  // block_in + 1 bins, scaled by 1 / (2 * block_in)
  FftwRealBuffer time_in;                   // 2 * block_in
  FftwBuffer spectrum_in;                   // block_in + 1
  FftwBuffer spectrum_out;                  // block_out + 1
  FftwRealBuffer time_out;                  // 2 * block_out
  FftwPlan forward;
  FftwPlan inverse;
  // The second half of the last inverse transform, waiting to be added to the next block.
  std::vector<std::vector<float>> overlap;  // per channel, block_out frames
};

common::Result<FftBlockConverter> FftBlockConverter::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                            std::size_t block_in, std::size_t block_out,
                                                            std::size_t channels) {
  if (from_rate == 0 || to_rate == 0) return common::fail("sample rates must be positive");
  if (block_in == 0 || block_out == 0) return common::fail("block lengths must be positive");
  if (channels == 0) return common::fail("channel count must be positive");
  // Cross-multiplied in 64 bits to compare without rounding: 147 frames at 44100 match 160 at
  // 48000, both products being 7056000. Equal durations also make bin k the same frequency in both
  // spectra.
  if (static_cast<std::uint64_t>(block_in) * to_rate != static_cast<std::uint64_t>(block_out) * from_rate) {
    return common::fail(fmt::format("blocks of {} and {} frames do not match the rates {} and {}", block_in, block_out,
                                    from_rate, to_rate));
  }
  auto impl = std::make_unique<Impl>();
  impl->block_in = block_in;
  impl->block_out = block_out;
  impl->channels = channels;
  impl->kept_bins = std::min(block_in, block_out);

  // The filter's delay is a whole multiple of the rates' common period where
  // the block allows, so that the output lags by a whole number of frames.
  const std::uint64_t g = std::gcd(from_rate, to_rate);
  const std::size_t period = static_cast<std::size_t>(from_rate / g);
  // Keeps taps at or below block_in, so a filtered block has at most 2 * block_in - 1 samples and
  // does not wrap around in the transform.
  const std::size_t max_delay = (block_in - 1) / 2;
  // From 44100 to 48000 the period is 147. A block of 1470 allows a delay of 734, rounded down to
  // 588, which is exactly 640 output frames.
  std::size_t delay = max_delay / period * period;
  // The block is too short for one period, so the longest filter wins over a whole-frame lag:
  // block 147 gives delay 73 and a latency of about 79.46 frames.
  if (delay == 0) delay = max_delay;
  const std::size_t taps = 2 * delay + 1;
  impl->latency = static_cast<double>(delay) * to_rate / from_rate;

  const std::size_t n_in = 2 * block_in;
  const std::size_t n_out = 2 * block_out;
  try {
    impl->time_in = make_real_buffer(n_in);
    impl->spectrum_in = make_complex_buffer(block_in + 1);
    impl->spectrum_out = make_complex_buffer(block_out + 1);
    impl->time_out = make_real_buffer(n_out);
  } catch (const std::bad_alloc&) {
    return common::fail("out of memory");
  }
  // Planned before the filter is written to time_in, because FFTW may overwrite the arrays while
  // planning.
  impl->forward = plan_r2c(n_in, impl->time_in.get(), impl->spectrum_in.get());
  impl->inverse = plan_c2r(n_out, impl->spectrum_out.get(), impl->time_out.get());
  if (!impl->forward || !impl->inverse) return common::fail("cannot plan the transforms");

  // The filter's spectrum, with the 1 / n_in of the unnormalised transform pair folded in.
  const double nyquist = 0.5 * std::min(1.0, static_cast<double>(to_rate) / from_rate);
  const auto h = design_filter(taps, nyquist);
  // The filter goes through the same buffer and plan as the audio, so its bins line up with those
  // in process().
  std::fill(impl->time_in.get(), impl->time_in.get() + n_in, 0.0f);
  for (std::size_t i = 0; i < taps; ++i) impl->time_in[i] = static_cast<float>(h[i]);
  fftwf_execute(impl->forward.get());
  impl->filter.resize(block_in + 1);
  for (std::size_t k = 0; k <= block_in; ++k) {
    // Scaled by the input length even though the inverse has n_out points: a constant 1 over n_in
    // samples gives n_in in bin 0, which becomes 1 here and comes back as 1 in each output frame.
    impl->filter[k] = std::complex<float>(impl->spectrum_in[k][0], impl->spectrum_in[k][1]) / static_cast<float>(n_in);
  }
  // Zero tails make the first block behave as if silence came before it.
  impl->overlap.assign(channels, std::vector<float>(block_out, 0.0f));
  return FftBlockConverter(std::move(impl));
}

FftBlockConverter::FftBlockConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FftBlockConverter::FftBlockConverter(FftBlockConverter&&) noexcept = default;
FftBlockConverter& FftBlockConverter::operator=(FftBlockConverter&&) noexcept = default;
FftBlockConverter::~FftBlockConverter() = default;

std::size_t FftBlockConverter::block_in() const { return impl_->block_in; }
std::size_t FftBlockConverter::block_out() const { return impl_->block_out; }
double FftBlockConverter::latency_frames() const { return impl_->latency; }

common::Result<void> FftBlockConverter::process(std::span<const float* const> in, std::span<float* const> out) {
  Impl& s = *impl_;
  if (in.size() != s.channels || out.size() != s.channels) {
    return common::fail(fmt::format("expected {} channels, got {} in and {} out", s.channels, in.size(), out.size()));
  }
  const std::size_t n_in = 2 * s.block_in;
  for (std::size_t c = 0; c < s.channels; ++c) {
    std::copy(in[c], in[c] + s.block_in, s.time_in.get());
    // The padding leaves room for the filter's tail and must be renewed for each channel, since
    // time_in is shared.
    std::fill(s.time_in.get() + s.block_in, s.time_in.get() + n_in, 0.0f);
    fftwf_execute(s.forward.get());
    for (std::size_t k = 0; k <= s.block_out; ++k) {
      std::complex<float> v{};
      // Bins from kept_bins up become zero, the topmost shared one included. Every output bin is
      // written each time because the inverse transform may destroy its input.
      if (k < s.kept_bins) v = std::complex<float>(s.spectrum_in[k][0], s.spectrum_in[k][1]) * s.filter[k];
      s.spectrum_out[k][0] = v.real();
      s.spectrum_out[k][1] = v.imag();
    }
    fftwf_execute(s.inverse.get());
    float* dst = out[c];
    std::vector<float>& tail = s.overlap[c];
    for (std::size_t i = 0; i < s.block_out; ++i) {
      // The old tail is added before the next line replaces it with this block's second half.
      dst[i] = s.time_out[i] + tail[i];
      tail[i] = s.time_out[s.block_out + i];
    }
  }
  return {};
}

}  // namespace ovri::quib::music::tessel::engine
