/*
 * Runs one-dimensional real FFTs over the last axis of a 4-D tensor, with the inverse flag
 * choosing the direction. Both directions bring the input to contiguous host floats, plan once,
 * push each row through a single pair of buffers and move the result back to the input's device.
 * Complex values travel as two halves of the channel axis, so the forward direction doubles the
 * channel count and the inverse joins the halves again.
 */
#include "quib/music/tessel/engine/scnet/fft.h"

#include <cmath>

#include <fmt/format.h>

#include "quib/music/tessel/engine/fftw_plan.h"

namespace ovri::quib::music::tessel::engine::scnet {
namespace {

// The tensor's values on the CPU as one contiguous block of 32-bit floats (the
// library refuses another element type).
at::Tensor host_floats(const at::Tensor& x) {
  at::Tensor host = x.to(at::kCPU).contiguous();
  (void)host.data_ptr<float>();
  return host;
}

at::Tensor forward_conversion(const at::Tensor& x) {
  const std::int64_t B = x.size(0), C = x.size(1), F = x.size(2), T = x.size(3);
  if (T < 1) throw ScnetBoundsError("the forward conversion needs at least one frame");
  const at::Tensor host = host_floats(x);
  // The spectrum of a real signal is Hermitian, so the upper bins are redundant: T = 8 keeps 5
  // bins.
  const std::int64_t K = T / 2 + 1;
  const std::int64_t rows = B * C * F;
  at::Tensor re = at::zeros({B, C, F, K}, at::kFloat);
  at::Tensor im = at::zeros({B, C, F, K}, at::kFloat);

  auto in = make_real_buffer(static_cast<std::size_t>(T));
  auto out = make_complex_buffer(static_cast<std::size_t>(K));
  auto plan = plan_r2c(static_cast<std::size_t>(T), in.get(), out.get());
  // FFTW does not normalise; 1 / sqrt(T) here and a net 1 / sqrt(N) in the inverse make both
  // directions orthonormal.
  const float scale = 1.0f / std::sqrt(static_cast<float>(T));
  const float* src = host.data_ptr<float>();
  float* dst_re = re.data_ptr<float>();
  float* dst_im = im.data_ptr<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    // The plan is bound to these buffers, so each row has to be copied in.
    std::copy_n(src + r * T, T, in.get());
    fftwf_execute(plan.get());
    for (std::int64_t k = 0; k < K; ++k) {
      dst_re[r * K + k] = scale * out[k][0];
      dst_im[r * K + k] = scale * out[k][1];
    }
  }
  return at::cat({re, im}, 1).to(x.device());
}

at::Tensor inverse_conversion(const FeatureConversion& conversion, const at::Tensor& x) {
  const auto h = static_cast<std::int64_t>(conversion.channels / 2);
  const at::Tensor re = host_floats(x.narrow(1, 0, h));
  const at::Tensor im = host_floats(x.narrow(1, h, h));
  const std::int64_t B = re.size(0), C = re.size(1), F = re.size(2), K = re.size(3);
  if (K < 2) {
    throw ScnetBoundsError(
        fmt::format("the inverse conversion needs at least 2 bins on the frame axis (K >= 2), got {}", K));
  }
  // K = 5 gives N = 8, the even length whose spectrum has 5 bins; K = 1 would give 0, hence the
  // test above.
  const std::int64_t N = 2 * (K - 1);
  const std::int64_t rows = B * C * F;
  at::Tensor result = at::empty({B, C, F, N}, at::kFloat);

  auto in = make_complex_buffer(static_cast<std::size_t>(K));
  auto out = make_real_buffer(static_cast<std::size_t>(N));
  auto plan = plan_c2r(static_cast<std::size_t>(N), in.get(), out.get());
  // sqrt(N) before and 1 / N after the transform multiply to 1 / sqrt(N).
  const float up = std::sqrt(static_cast<float>(N));
  const float down = 1.0f / static_cast<float>(N);
  const float* src_re = re.data_ptr<float>();
  const float* src_im = im.data_ptr<float>();
  float* dst = result.data_ptr<float>();
  // The real inverse of the lower half equals the real part of the complex
  // inverse of the Hermitian-completed spectrum; the imaginary parts of the
  // first and last bins reach only the discarded imaginary part either way.
  for (std::int64_t r = 0; r < rows; ++r) {
    // The whole input is refilled for each row, since a complex-to-real FFTW transform may
    // overwrite it.
    for (std::int64_t k = 0; k < K; ++k) {
      in[k][0] = up * src_re[r * K + k];
      in[k][1] = up * src_im[r * K + k];
    }
    fftwf_execute(plan.get());
    for (std::int64_t j = 0; j < N; ++j) dst[r * N + j] = down * out[j];
  }
  return result.to(x.device());
}

}  // namespace

at::Tensor feature_conversion_forward(const FeatureConversion& conversion, const at::Tensor& x) {
  return conversion.inverse ? inverse_conversion(conversion, x) : forward_conversion(x);
}

}  // namespace ovri::quib::music::tessel::engine::scnet
