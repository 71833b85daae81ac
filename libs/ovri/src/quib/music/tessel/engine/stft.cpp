/*
 * Converts samples to a short-time spectrum and back with FFTW. The forward pass windows
 * overlapping frames and transforms each one; the inverse windows again, overlap-adds, and divides
 * by the summed squared window. Both directions must use the same settings, since the window, hop,
 * scaling and centre padding of one are undone by the other. Spectra are stored bin by bin, with
 * the frames of a bin adjacent.
 */
#include "ovri/quib/music/tessel/engine/stft.h"

#include <algorithm>
#include <cmath>

#include "quib/music/tessel/engine/fftw_plan.h"

namespace ovri::quib::music::tessel::engine {

// Periodic form, dividing by n and not n - 1: n = 4 gives 0, 0.5, 1, 0.5.
std::vector<float> hann_window(std::size_t n) {
  std::vector<float> w(n);
  const float nf = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5f * (1.0f - std::cos((static_cast<float>(i) * 6.2831855f) / nf));
  }
  return w;
}

namespace {

// Reflection padding by `pad` on both sides (the edge sample is not repeated;
// indices past either end are clamped).
std::vector<float> reflect_pad(std::span<const float> x, std::size_t pad) {
  // With pad 2, a b c d becomes c b a b c d c b. With pad 3, the shorter a b becomes b b b a b a a
  // a through the clamping.
  const std::size_t len = x.size();
  std::vector<float> out(len + 2 * pad);
  for (std::size_t i = 0; i < pad; ++i) {
    const std::size_t src = std::min(pad - i, len - 1);
    out[i] = x[src];
  }
  std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
  for (std::size_t i = 0; i < pad; ++i) {
    // Index L - 2 - i, taken as 0 below zero.
    const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(len) - 2 - static_cast<std::ptrdiff_t>(i);
    out[pad + len + i] = x[static_cast<std::size_t>(std::max<std::ptrdiff_t>(src, 0))];
  }
  return out;
}

}  // namespace

Spectrum stft_forward(const StftSettings& settings, std::span<const float> samples) {
  const std::size_t n_fft = settings.n_fft;
  const std::size_t hop = settings.hop;
  const std::size_t bins = n_fft / 2 + 1;

  std::vector<float> padded_storage;
  std::span<const float> signal = samples;
  if (settings.center) {
    padded_storage = reflect_pad(samples, n_fft / 2);
    signal = padded_storage;
  }

  Spectrum stft_out;
  // The comparison keeps the unsigned subtraction from wrapping. With n_fft 4, hop 2 and centring,
  // 5 samples are padded to 9 and give (9 - 4) / 2 + 1 = 3 frames; samples that fill no whole
  // frame are dropped.
  stft_out.frames = signal.size() >= n_fft ? (signal.size() - n_fft) / hop + 1 : 0;
  const std::size_t frames = stft_out.frames;
  stft_out.real.assign(bins * frames, 0.0f);
  stft_out.imag.assign(bins * frames, 0.0f);
  if (frames == 0) return stft_out;

  const float scale = settings.normalized ? 1.0f / std::sqrt(static_cast<float>(n_fft)) : 1.0f;
  const std::vector<float> window = hann_window(n_fft);
  auto in = make_real_buffer(n_fft);
  auto out = make_complex_buffer(bins);
  // The plan is tied to these two buffers, so each frame has to be written into this same `in`.
  auto plan = plan_r2c(n_fft, in.get(), out.get());

  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = signal.data() + f * hop;
    for (std::size_t i = 0; i < n_fft; ++i) in[i] = frame[i] * window[i];
    fftwf_execute(plan.get());
    for (std::size_t k = 0; k < bins; ++k) {
      stft_out.real[k * frames + f] = scale * out[k][0];
      stft_out.imag[k * frames + f] = scale * out[k][1];
    }
  }
  return stft_out;
}

std::vector<float> stft_inverse(const StftSettings& settings, std::span<const float> real,
                                std::span<const float> imag, std::size_t bins, std::size_t frames) {
  const std::size_t n_fft = settings.n_fft;
  const std::size_t hop = settings.hop;
  // Also keeps frames - 1 below from wrapping.
  if (frames == 0) return {};
  const std::size_t total = n_fft + hop * (frames - 1);
  std::vector<float> signal(total, 0.0f);
  std::vector<float> wsum(total, 0.0f);

  // Inverse of the forward factor 1 / sqrt(n_fft).
  const float scale = settings.normalized ? std::sqrt(static_cast<float>(n_fft)) : 1.0f;
  // FFTW's inverse transform is unnormalised and returns n_fft times the signal.
  const float inv_n = 1.0f / static_cast<float>(n_fft);
  const std::vector<float> window = hann_window(n_fft);
  const std::size_t half = n_fft / 2 + 1;
  auto in = make_complex_buffer(half);
  auto out = make_real_buffer(n_fft);
  auto plan = plan_c2r(n_fft, in.get(), out.get());

  // The real part of a complex inverse FFT over a Hermitian-completed spectrum
  // equals the real inverse FFT of its lower half; the imaginary parts of the
  // first and last bins do not reach the real part either way.
  const std::size_t used = std::min(bins, half);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < used; ++k) {
      in[k][0] = scale * real[k * frames + f];
      in[k][1] = scale * imag[k * frames + f];
    }
    // Cleared for each frame, not once, because a complex-to-real transform may overwrite its
    // input.
    for (std::size_t k = used; k < half; ++k) in[k][0] = in[k][1] = 0.0f;
    fftwf_execute(plan.get());
    float* dst = signal.data() + f * hop;
    float* ws = wsum.data() + f * hop;
    for (std::size_t i = 0; i < n_fft; ++i) {
      dst[i] += inv_n * out[i] * window[i];
      // Each sample has been windowed twice, so the squares are summed as its total weight.
      ws[i] += window[i] * window[i];
    }
  }
  for (std::size_t j = 0; j < total; ++j) {
    // The window starts at 0, so the first sample has no weight; it stays as it is instead of
    // being divided by zero.
    if (wsum[j] > 1e-8f) signal[j] /= wsum[j];
  }
  if (!settings.center) return signal;
  const std::size_t pad = n_fft / 2;
  // Three frames with n_fft 4 and hop 2 total 8 samples, and trimming 2 at each end leaves 4. A
  // single frame leaves nothing.
  if (total <= 2 * pad) return {};
  return std::vector<float>(signal.begin() + static_cast<std::ptrdiff_t>(pad),
                            signal.end() - static_cast<std::ptrdiff_t>(pad));
}

}  // namespace ovri::quib::music::tessel::engine
