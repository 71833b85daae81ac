#pragma once
// The short-time Fourier transform shared by every separation engine, and its
// inverse. Spectra are two planes (real, imaginary) of n_fft/2 + 1 rows by
// `frames` columns, stored bin-major: bin k of frame f at index k * frames + f.

#include <cstddef>
#include <span>
#include <vector>

namespace ovri::quib::music::tessel::engine {

struct StftSettings {
  std::size_t n_fft = 2048;  // FFT and window length, in samples
  std::size_t hop = 512;     // distance between frame starts, in samples
  std::size_t win = 2048;    // configured window length; the window always has n_fft points
  bool center = true;        // reflect-pad by n_fft/2 before the forward, strip after the inverse
  bool normalized = false;   // 1/sqrt(n_fft) forward, sqrt(n_fft) inverse
};

struct Spectrum {
  std::vector<float> real;  // bins x frames, bin-major
  std::vector<float> imag;
  std::size_t frames = 0;
};

// Periodic Hann window of n points: w[i] = 0.5 * (1 - cos(2*pi*i / n)).
std::vector<float> hann_window(std::size_t n);

// Forward transform of one channel. Preconditions: hop >= 1, n_fft >= 2; at
// least one sample when centred, at least n_fft samples otherwise.
Spectrum stft_forward(const StftSettings& settings, std::span<const float> samples);

// Inverse transform. Preconditions: bins == n_fft/2 + 1, frames >= 1, and both
// planes hold at least bins * frames values. With `center`, returns
// hop * (frames - 1) samples; otherwise n_fft + hop * (frames - 1).
std::vector<float> stft_inverse(const StftSettings& settings, std::span<const float> real,
                                std::span<const float> imag, std::size_t bins, std::size_t frames);

}  // namespace ovri::quib::music::tessel::engine
