/*
 * Converts interleaved float audio between two sample rates with a windowed-sinc filter, block by
 * block. create reduces the rates and builds the filter table, process appends samples to each
 * channel's history and emits the outputs whose filter span is covered, and flush pads the end
 * with silence to emit the rest. Positions are absolute frame indices kept as integers, so no
 * rounding drift builds up over a long stream. After flush the object takes no more input.
 */
#include "velmora/dozozuva/resample/resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva::resample {

namespace {

// Per-phase kernels are tabulated when the ratio has at most this many phases.
constexpr std::uint64_t kMaxTabulatedPhases = 4096;

double blackman_harris_squared(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  // The ends come to 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006 and the middle to 1; squaring
  // lowers the ends to about 3.6e-9, so cutting the sinc there leaves almost no step.
  const double v = a0 - a1 * std::cos(w) + a2 * std::cos(2 * w) - a3 * std::cos(3 * w);
  return v * v;
}

double cubic(double y0, double y1, double y2, double y3, double t) {
  // Catmull-Rom through y1 (t = 0) and y2 (t = 1).
  const double a = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
  const double b = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
  const double c = -0.5 * y0 + 0.5 * y2;
  return ((a * t + b) * t + c) * t + y1;
}

}  // namespace

struct Resampler::Impl {
  std::uint64_t source = 0, target = 0;  // rates divided by their gcd
  std::uint16_t channels = 0;
  std::size_t len = 256, half = 128, oversampling = 256;
  std::vector<double> table;                // oversampled windowed sinc over [-half, half], padded for cubic
  std::vector<float> phase_kernels;         // target x len, when tabulated
  std::vector<float> scratch;               // kernel of one output when not tabulated
  std::vector<std::vector<float>> history;  // per channel; history[c][0] is input frame `first`
  std::int64_t first = 0;                   // absolute index of history's first frame
  std::uint64_t consumed = 0;               // input frames seen
  std::uint64_t next_out = 0;               // index of the next output frame
  bool flushed = false;

  double table_at(double t) const {  // t in input samples, |t| <= half
    // For |t| < half, i runs from 0 to len * oversampling - 1, so the four reads span table
    // entries 0 to len * oversampling + 2, which is why the table is padded at both ends.
    const double m = (t + static_cast<double>(half)) * static_cast<double>(oversampling);
    const auto i = static_cast<std::int64_t>(std::floor(m));
    const double f = m - static_cast<double>(i);
    auto at = [&](std::int64_t k) { return table[static_cast<std::size_t>(k + 1)]; };  // table has one pad in front
    return cubic(at(i - 1), at(i), at(i + 1), at(i + 2), f);
  }

  // The taps for an output at fractional position `frac` past input frame n:
  // tap i weighs input frame n - half + 1 + i.
  void make_kernel(double frac, float* out) const {
    double sum = 0;
    std::vector<double> k(len);
    for (std::size_t i = 0; i < len; ++i) {
      const double t = frac + static_cast<double>(half) - 1.0 - static_cast<double>(i);
      // With half = 128 and frac = 0.25, tap 127 has t = 0.25 and tap 128 has t = -0.75. At frac 0
      // the last tap lands on t = -half and weighs nothing.
      k[i] = std::abs(t) >= static_cast<double>(half) ? 0.0 : table_at(t);
      sum += k[i];
    }
    // Unity gain at DC for every phase.
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(sum != 0 ? k[i] / sum : k[i]);
  }

  // The untabulated result points into scratch, so the next call overwrites it.
  const float* kernel_for(std::uint64_t phase) {
    if (!phase_kernels.empty()) return phase_kernels.data() + phase * len;
    make_kernel(static_cast<double>(phase) / static_cast<double>(target), scratch.data());
    return scratch.data();
  }

  std::int64_t available_end() const {  // one past the last absolute input frame held
    return first + static_cast<std::int64_t>(history.empty() ? 0 : history[0].size());
  }

  void produce(std::vector<float>& out, std::uint64_t limit) {
    while (next_out < limit) {
      // From 48000 to 44100 Hz source is 160 and target 147: output 1 has pos 160, so n = 1 and
      // phase = 13, or 13/147 of a frame past input frame 1. With half = 128 its taps start at
      // frame -126.
      const std::uint64_t pos = next_out * source;
      const auto n = static_cast<std::int64_t>(pos / target);
      const std::uint64_t phase = pos % target;
      const std::int64_t start = n - static_cast<std::int64_t>(half) + 1;
      // The last tap reads frame n + half, so with half = 128 the first output needs 129 input
      // frames.
      if (start + static_cast<std::int64_t>(len) > available_end()) break;
      const float* kernel = kernel_for(phase);
      const auto offset = static_cast<std::size_t>(start - first);
      for (std::uint16_t c = 0; c < channels; ++c) {
        const float* x = history[c].data() + offset;
        float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
        for (std::size_t i = 0; i < len; ++i) acc += kernel[i] * x[i];
        out.push_back(acc);
      }
      ++next_out;
    }
    discard_consumed();
  }

  void discard_consumed() {
    // Frames before the next output's first tap are not read again. In steep downsampling that tap
    // can lie beyond the held frames, so drop is capped at the history size and later calls drop
    // the rest.
    const std::uint64_t pos = next_out * source;
    const std::int64_t needed = static_cast<std::int64_t>(pos / target) - static_cast<std::int64_t>(half) + 1;
    const std::int64_t dead = needed - first;
    if (dead <= 0 || history.empty()) return;
    const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(dead, static_cast<std::int64_t>(history[0].size())));
    // Each erase moves the remaining samples, so it waits until the dead part is half the history
    // or 65536 frames.
    if (drop < 65536 && drop * 2 < history[0].size()) return;  // erase in large steps only
    for (auto& h : history) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
    first += static_cast<std::int64_t>(drop);
  }
};

common::Result<Resampler> Resampler::create(std::uint32_t source_rate, std::uint32_t target_rate,
                                            std::uint16_t channels, ResamplerParams params) {
  if (source_rate == 0 || target_rate == 0)
    return common::fail(resample_error(kStage, fmt::format("invalid rates {} -> {} Hz", source_rate, target_rate)));
  if (channels == 0) return common::fail(resample_error(kStage, "no channels"));
  // An even sinc_len makes half exact, and !(f_cutoff > 0.0) rejects NaN as well as zero and
  // negatives.
  if (params.sinc_len < 2 || params.sinc_len % 2 != 0 || params.oversampling == 0 || !(params.f_cutoff > 0.0) ||
      params.f_cutoff > 1.0)
    return common::fail(resample_error(kStage, "invalid converter parameters"));

  auto impl = std::make_unique<Impl>();
  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(source_rate), static_cast<std::uint64_t>(target_rate));
  impl->source = source_rate / g;
  impl->target = target_rate / g;
  impl->channels = channels;
  impl->len = params.sinc_len;
  impl->half = params.sinc_len / 2;
  impl->oversampling = params.oversampling;

  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  // When downsampling, the cutoff shrinks with the ratio to stay within the target's Nyquist
  // frequency, else higher content would alias: 0.95 at 48000 to 44100 Hz becomes about 0.873.
  const double fc = params.f_cutoff * std::min(1.0, ratio);
  const std::size_t points = impl->len * impl->oversampling + 1;
  impl->table.assign(points + 3, 0.0);  // one pad in front, two behind
  for (std::size_t m = 0; m < points; ++m) {
    const double t = static_cast<double>(m) / static_cast<double>(impl->oversampling) - static_cast<double>(impl->half);
    const double x = std::numbers::pi * fc * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
    impl->table[m + 1] = fc * sinc * blackman_harris_squared(static_cast<double>(m) / static_cast<double>(points - 1));
  }
  // The reduced target rate is the number of distinct phases: 160 for 44100 to 48000 Hz, but 44101
  // for 48000 to 44101 Hz, where each kernel is computed when needed.
  if (impl->target <= kMaxTabulatedPhases) {
    impl->phase_kernels.resize(impl->target * impl->len);
    for (std::uint64_t p = 0; p < impl->target; ++p)
      impl->make_kernel(static_cast<double>(p) / static_cast<double>(impl->target),
                        impl->phase_kernels.data() + p * impl->len);
  } else {
    impl->scratch.resize(impl->len);
  }
  // The signal before the first input frame is silence.
  impl->history.assign(channels, std::vector<float>(impl->half, 0.0f));
  impl->first = -static_cast<std::int64_t>(impl->half);
  return Resampler(std::move(impl));
}

// These members are defined here because unique_ptr needs the complete Impl to destroy it. Moving
// leaves impl_ null, and process and flush dereference it.
Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

void Resampler::process(const float* interleaved, std::size_t frames, std::vector<float>& out) {
  auto& s = *impl_;
  if (s.flushed) return;
  for (std::uint16_t c = 0; c < s.channels; ++c) {
    auto& h = s.history[c];
    for (std::size_t f = 0; f < frames; ++f) h.push_back(interleaved[f * s.channels + c]);
  }
  s.consumed += frames;
  s.produce(out, UINT64_MAX);
}

void Resampler::flush(std::vector<float>& out) {
  auto& s = *impl_;
  if (s.flushed) return;
  s.flushed = true;
  // The count is rounded from all input seen: 1000 frames at 147:160 give 1088 outputs. The flag
  // is already set, so a second flush adds nothing.
  const std::uint64_t total = output_length(s.consumed, static_cast<std::uint32_t>(s.source),
                                            static_cast<std::uint32_t>(s.target));
  if (s.next_out >= total) return;
  // The signal after the last input frame is silence too.
  const std::uint64_t last_pos = (total - 1) * s.source;
  const std::int64_t needed_end = static_cast<std::int64_t>(last_pos / s.target) + static_cast<std::int64_t>(s.half) + 1;
  const std::int64_t missing = needed_end - s.available_end();
  if (missing > 0)
    for (auto& h : s.history) h.resize(h.size() + static_cast<std::size_t>(missing), 0.0f);
  out.reserve(out.size() + static_cast<std::size_t>(total - s.next_out) * s.channels);
  s.produce(out, total);
}

std::uint64_t Resampler::output_length(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0) return 0;
  // The product needs 128 bits because frames * target_rate can pass 64; adding half the divisor
  // rounds to nearest.
  const auto wide = static_cast<unsigned __int128>(frames) * target_rate + source_rate / 2;
  return static_cast<std::uint64_t>(wide / source_rate);
}

}  // namespace velmora::dozozuva::resample
