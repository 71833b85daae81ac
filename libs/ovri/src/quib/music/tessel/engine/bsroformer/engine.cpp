// Separation of a whole song: chunk plan, STFT, network, complex masks,
// inverse STFT and crossfaded overlap-add.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/engine/bsroformer/cpu_forward.h"
#include "quib/music/tessel/engine/bsroformer/modules.h"
#include "quib/music/tessel/engine/cpu/row_ops.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

namespace log = common::log;

// min and max start at opposite ends of the float range, so the first finite value replaces both.
// If no number is seen, they keep those start values.
struct Summary {
  float min = std::numeric_limits<float>::max();
  float max = -std::numeric_limits<float>::max();
  float sum = 0.0f;
  float sq = 0.0f;
  std::size_t nan = 0;
};

Summary summarize(std::span<const float> v) {
  Summary s;
  for (float x : v) {
    // A single NaN would turn both sums into NaN, so NaNs are only counted.
    if (std::isnan(x)) {
      ++s.nan;
      continue;
    }
    s.min = std::min(s.min, x);
    s.max = std::max(s.max, x);
    s.sum += x;
    s.sq += x * x;
  }
  return s;
}

// A shorter span gives what it has, and an empty one an empty list.
std::vector<float> first4(std::span<const float> v) {
  return {v.begin(), v.begin() + std::min<std::size_t>(4, v.size())};
}

// Asked before a summary is built, because summarize walks the whole buffer just for a log line.
bool info_on(std::string_view target) { return log::enabled(log::Level::Info, target); }

// The switches that change the output, warned about once per call while active.
struct SwitchWarnings {
  bool skip = false, limit = false, gate = false;
};

}  // namespace

// Names are matched to mask estimators by index, so their order is part of the result. Counts
// other than 1 and 6 get numbered names: 4 stems give stem_0 to stem_3.
std::vector<std::string> stem_names(std::size_t num_stems) {
  if (num_stems == 1) return {"vocals"};
  if (num_stems == 6) return {"bass", "drums", "other", "vocals", "guitar", "piano"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < num_stems; ++i) names.push_back(fmt::format("stem_{}", i));
  return names;
}

// Takes interleaved samples and answers each stem with its channels one after the other. Chunks
// are weighted by a window and added into accum, while window_sum collects the weights for the
// division at the end. An exception caught in a tensor step ends the call with an error, and the
// chunks finished so far are dropped.
SeparationResult<SeparationOutput> separate_bsroformer(const BsRoformerEngine& engine, std::span<const float> samples) {
  const auto started = std::chrono::steady_clock::now();
  const auto& e = engine.impl();
  const auto& cfg = e.config;
  const std::size_t channels = channel_count(cfg);
  // Length per channel. The division drops an incomplete last frame: 7 stereo values give 3
  // frames, and the seventh value is not read.
  const std::size_t length = samples.size() / channels;
  const std::size_t stems = cfg.num_stems;
  const std::size_t window_len = cfg.chunk_size;
  // A real signal needs only the bins from zero up to and including half the sample rate, so an
  // n_fft of 2048 gives 1025.
  const std::size_t bins = cfg.n_fft / 2 + 1;

  // Keeps chunk_size / num_overlap defined and at least 1, and is tested before the plan is made.
  // A chunk of 352800 with overlap 2 gives 176400, while an overlap above the chunk size would
  // round down to 0.
  if (cfg.num_overlap == 0 || cfg.num_overlap > cfg.chunk_size) {
    return std::unexpected(SeparationError{
        SeparationErrorKind::Config,
        fmt::format("num_overlap {} must be between 1 and chunk_size {}", cfg.num_overlap, cfg.chunk_size)});
  }

  log::info(kEngineTarget, "BS-RoFormer separation starting", {log::field("samples", length)});

  const StepAlignedPlan plan = step_aligned_plan(length, window_len, cfg.num_overlap);
  const std::size_t padded = plan.padded;
  log::debug(kEngineTarget, "Chunked audio",
             {log::field("num_chunks", plan.starts.size()), log::field("step_size", plan.step),
              log::field("padded_len", padded)});

  const std::vector<float> window = build_crossfade_window(window_len);
  // One row of padded samples per stem and channel, at index s * channels + c: stem 2, channel 1
  // in stereo is row 5. window_sum needs a single row, because all of them get the same window at
  // the same positions.
  std::vector<float> accum(stems * channels * padded, 0.0f);
  std::vector<float> window_sum(padded, 0.0f);
  std::size_t feature_width = 0;
  // The larger of what the bands read and what the STFT yields, so filling a row never runs past
  // its end. 1025 stereo bins need 4100 values. If the bands ask for more, the rest of the row
  // stays zero.
  for (std::size_t w : e.band_split.input_widths) feature_width += w;
  feature_width = std::max(feature_width, bins * channels * 2);

  // Turns off autograd tracking on this thread until the function returns.
  c10::InferenceMode guard;
  // Declared outside the chunk loop, so that a warning given for one chunk is not repeated for the
  // next.
  SwitchWarnings warned;
  const std::size_t total = plan.starts.size();
  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t start = plan.starts[k];

    // Chunk samples per channel, zero past the input and the padding.
    std::vector<Spectrum> spectra;
    spectra.reserve(channels);
    std::vector<float> chunk(window_len, 0.0f);
    for (std::size_t c = 0; c < channels; ++c) {
      // The buffer is shared by the channels and a chunk may not fill it, so without this the tail
      // could keep samples of the previous channel.
      std::fill(chunk.begin(), chunk.end(), 0.0f);
      const std::size_t end = std::min(start + window_len, padded);
      // With start 100 in stereo, sample 102 of channel 1 is read from samples[205] and lands in
      // chunk[2].
      for (std::size_t i = start; i < end && i < length; ++i) chunk[i - start] = samples[i * channels + c];
      spectra.push_back(stft_forward(e.stft, chunk));
    }
    // channel_count is at least 1, so front() exists, and one frame count serves all channels
    // because their chunks have the same length.
    const std::size_t frames = spectra.front().frames;

    // Band features: frame, then bin, then channel, then real/imaginary.
    const std::size_t F = feature_width;
    std::vector<float> features(frames * F, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
      float* row = features.data() + t * F;
      for (std::size_t kb = 0; kb < bins; ++kb) {
        for (std::size_t c = 0; c < channels; ++c) {
          // The spectra are ordered by bin and then frame, so this also transposes them. In
          // stereo, bin 3 of channel 1 goes to 14 (real) and 15 (imaginary).
          row[2 * (kb * channels + c)] = spectra[c].real[kb * frames + t];
          row[2 * (kb * channels + c) + 1] = spectra[c].imag[kb * frames + t];
        }
      }
    }
    if (k == 0 && info_on(kEngineTarget)) {
      const Summary s = summarize(features);
      log::info(kEngineTarget, "STFT input (chunk 0)",
                {log::field("stft_min", s.min), log::field("stft_max", s.max),
                 log::field("stft_mean", features.empty() ? 0.0f : s.sum / static_cast<float>(features.size())),
                 log::field("total_freq_dim", F), log::field("num_frames", frames),
                 log::field("first4", fmt::format("{}", fmt::join(first4(features), ", ")))});
    }

    at::Tensor input;
    try {
      // from_blob borrows the memory of features. A float engine on the CPU keeps using it without
      // a copy, so features must stay alive and unchanged while input is in use. Otherwise a copy
      // is forced.
      input = at::from_blob(features.data(), {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(F)},
                            at::TensorOptions().dtype(at::kFloat))
                  .to(e.device, e.dtype, false, e.device.is_cpu() && e.dtype == at::kFloat ? false : true);
    } catch (const std::exception& ex) {
      return inference_error(fmt::format("Input tensor failed: {}", error_text(ex)));
    }

    at::Tensor masks;
    try {
      const bool skip = skip_transformers();
      const auto limit_env = max_layers();
      const bool gate_off = no_gate();
      if (skip && !warned.skip) {
        warned.skip = true;
        log::warn(kEngineTarget, "SKIP_TRANSFORMERS is set: no layer pair runs, the output is not the model's");
      }
      if (limit_env && !warned.limit) {
        warned.limit = true;
        log::warn(kEngineTarget, "MAX_LAYERS is set: layer pairs are limited, the output is not the model's",
                  {log::field("max_layers", *limit_env), log::field("depth", e.layers.size())});
      }
      if (gate_off && !warned.gate) {
        warned.gate = true;
        log::warn(kEngineTarget, "NO_GATE is set: attention gates are skipped, the output is not the model's");
      }
      // Skipping wins over a limit, and without either the configured depth applies. Both forms of
      // the network also stop at the number of loaded pairs.
      const std::size_t layer_limit = skip ? 0 : limit_env.value_or(cfg.depth);
      // The "pre-transformer h" diagnostic before layer pairs 0, 3, 7 and 11.
      const auto wants_rms = [&](std::size_t i) { return i < 12 && ((0x889u >> i) & 1u) != 0 && info_on(kTarget); };
      const auto log_rms = [](std::size_t i, float rms) {
        log::info(kTarget, "pre-transformer h", {log::field("layer", i), log::field("rms", rms)});
      };

      // The callback captures locals by reference, so run must not be kept beyond this block. It
      // gives the CPU form the same diagnostic that the tensor form logs in its own loop.
      const NetworkRun run{.layer_limit = layer_limit,
                           .before_layer = [&](std::size_t i, const float* h, std::size_t n) {
                             // Returning here saves a pass over all of h for pairs that are not
                             // logged.
                             if (!wants_rms(i)) return;
                             log_rms(i, static_cast<float>(cpu::rms_of(h, static_cast<std::int64_t>(n))));
                           }};
      // An empty answer means that the CPU form does not apply, and the tensor form takes over.
      // Exceptions from either form end in the same catch.
      if (auto cpu_masks = network_forward_cpu(e, input, run)) {
        masks = std::move(*cpu_masks);
      } else {
        at::Tensor h = forward_band_split(e.band_split, input);
        for (std::size_t i = 0; i < e.layers.size() && i < layer_limit; ++i) {
          if (wants_rms(i)) {
            try {
              log_rms(i, h.to(at::kFloat).square().mean().sqrt().item<float>());
            } catch (const std::exception&) {
              // A diagnostic never fails the separation.
            }
          }
          // Attention runs along the middle dimension, so the other axis becomes the batch. An h
          // of (1, 100, 60, 512) is (60, 100, 512) for the time pass and (100, 60, 512) for the
          // frequency pass. A reshape without the transpose would mix bands with frames.
          const auto T = h.size(1), K = h.size(2), D = h.size(3);
          at::Tensor x = h.transpose(1, 2).contiguous().reshape({K, T, D});
          x = run_transformer_block(e.layers[i].time_transformer, x).reshape({1, K, T, D});
          x = x.transpose(1, 2).contiguous().reshape({T, K, D});
          h = run_transformer_block(e.layers[i].freq_transformer, x).reshape({1, T, K, D});
        }
        h = rms_norm_forward(e.final_norm, h);
        std::vector<at::Tensor> per_stem;
        per_stem.reserve(e.mask_estimators.size());
        for (const auto& estimator : e.mask_estimators) per_stem.push_back(forward_mask_estimator(estimator, h));
        // Gives batch, stem, frame, feature, the order on which the flat mask index further down
        // depends.
        masks = at::stack(per_stem, 1);
      }
    } catch (const std::exception& ex) {
      return inference_error(fmt::format("Forward failed: {}", error_text(ex)));
    }

    try {
      masks = masks.to(at::kCPU);
    } catch (const std::exception& ex) {
      return inference_error(fmt::format("Device transfer: {}", error_text(ex)));
    }
    try {
      masks = masks.flatten().to(at::kFloat).contiguous();
    } catch (const std::exception& ex) {
      return inference_error(fmt::format("Flatten: {}", error_text(ex)));
    }
    const std::size_t mask_len = stems * frames * F;
    // The span below trusts this count. 6 stems, 10 frames and a width of 4100 need 246000 values.
    // A mask as wide as the bands alone fails here when F was raised above their sum.
    if (static_cast<std::size_t>(masks.numel()) != mask_len) {
      return inference_error(fmt::format("To vec: expected {} values, got {}", mask_len, masks.numel()));
    }
    const std::span<const float> m(masks.data_ptr<float>(), mask_len);
    if (k == 0 && info_on(kEngineTarget)) {
      const Summary s = summarize(m);
      log::info(kEngineTarget, "Mask output (chunk 0)",
                {log::field("mask_min", s.min), log::field("mask_max", s.max),
                 log::field("mask_mean", mask_len == 0 ? 0.0f : s.sum / static_cast<float>(mask_len)),
                 log::field("mask_nan", s.nan), log::field("mask_len", mask_len),
                 log::field("first4", fmt::format("{}", fmt::join(first4(m), ", ")))});
    }

    // Reused for every stem and channel without clearing, since the loops below overwrite each bin
    // and frame.
    std::vector<float> yr(bins * frames), yi(bins * frames);
    for (std::size_t s = 0; s < stems; ++s) {
      for (std::size_t c = 0; c < channels; ++c) {
        const auto& x = spectra[c];
        for (std::size_t t = 0; t < frames; ++t) {
          const float* mrow = m.data() + (s * frames + t) * F;
          for (std::size_t kb = 0; kb < bins; ++kb) {
            // The same index as when the features were filled, so each mask value meets its own
            // bin and channel.
            const float mr = mrow[2 * (kb * channels + c)];
            const float mi = mrow[2 * (kb * channels + c) + 1];
            const float xr = x.real[kb * frames + t];
            const float xi = x.imag[kb * frames + t];
            // Complex product of mask and spectrum, which changes both level and phase: a mask of
            // 0 + 1i on 2 + 3i gives -3 + 2i.
            yr[kb * frames + t] = mr * xr - mi * xi;
            yi[kb * frames + t] = mi * xr + mr * xi;
          }
        }
        const bool first_signal = k == 0 && s == 0 && c == 0 && info_on(kEngineTarget);
        if (first_signal) {
          const Summary r = summarize(yr);
          log::info(kEngineTarget, "post-multiply STFT real",
                    {log::field("r_min", r.min), log::field("r_max", r.max),
                     log::field("first4", fmt::format("{}", fmt::join(first4(yr), ", ")))});
        }
        const std::vector<float> y = stft_inverse(e.stft, yr, yi, bins, frames);
        if (first_signal) {
          const Summary r = summarize(y);
          log::info(kEngineTarget, "iSTFT output",
                    {log::field("sig_min", r.min), log::field("sig_max", r.max),
                     log::field("sig_rms", y.empty() ? 0.0f : std::sqrt(r.sq / static_cast<float>(y.size()))),
                     log::field("len", y.size())});
        }
        float* row = accum.data() + (s * channels + c) * padded;
        // The inverse may differ in length from the window, so the shorter one bounds the reads,
        // and padded bounds the writes.
        const std::size_t n = std::min(window_len, y.size());
        for (std::size_t i = 0; i < n && start + i < padded; ++i) row[start + i] += y[i] * window[i];
      }
    }
    // Added once per chunk, outside the stem and channel loops. Inside them the weights would be
    // counted several times and the output would come out too quiet.
    for (std::size_t i = 0; i < window_len && start + i < padded; ++i) window_sum[start + i] += window[i];
    log::debug(kEngineTarget, "Processed chunk", {log::field("chunk", k + 1), log::field("total", total)});
  }

  constexpr float kFloor = 1e-8f;
  for (std::size_t j = 0; j < padded; ++j) {
    // Undoes the window weights. Where chunks weighted 0.25 and 0.5 overlap, equal samples add up
    // to 0.75 of their value, and dividing by 0.75 restores it. Positions with almost no weight
    // are left as they are, which avoids dividing by zero.
    if (window_sum[j] > kFloor) {
      const float inv = window_sum[j];
      for (std::size_t r = 0; r < stems * channels; ++r) accum[r * padded + j] /= inv;
    }
  }

  SeparationOutput out;
  const auto names = stem_names(stems);
  for (std::size_t s = 0; s < stems; ++s) {
    StemSignal stem{.name = names[s], .channels = channels, .frames = length, .samples = {}};
    stem.samples.resize(channels * length);
    for (std::size_t c = 0; c < channels; ++c) {
      // Leaves out the padding after the input's end. The copy relies on padded being at least
      // length. Channel c starts at c * length in the stem.
      const float* row = accum.data() + (s * channels + c) * padded;
      std::copy(row, row + length, stem.samples.begin() + static_cast<std::ptrdiff_t>(c * length));
    }
    out.stems.push_back(std::move(stem));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Clamped before the cast, because a negative count would become a huge unsigned number.
  out.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  log::info(kEngineTarget, "BS-RoFormer separation complete",
            {log::field("duration_ms", out.duration_ms), log::field("stems", out.stems.size())});
  return out;
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
