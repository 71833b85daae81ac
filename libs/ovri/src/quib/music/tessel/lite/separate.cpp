#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/cancelled.h"
#include "common/log.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "ovri/quib/music/tessel/lite/tessel_lite.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/lite/network.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::lite {

namespace log = common::log;
using engine::build_crossfade_window;
using engine::end_padded_plan;
using engine::stft_forward;
using engine::stft_inverse;

common::Result<TesselLiteModel> load_tessel_lite_weights(std::span<const std::byte> bytes, Device device,
                                                         std::span<const std::string> keymap) {
  auto weights = load_keymapped_weights(bytes, device, keymap,
                                        {.target = kLogTarget,
                                         .start = "Loading Tessel Lite weights",
                                         .detail = "tessel-lite weights loaded (debug detail)",
                                         .ready = "Tessel Lite weights ready"});
  if (!weights) return common::fail(weights.error());
  TesselLiteModel model;
  model.device = device;
  model.weights = std::move(*weights);
  return model;
}

namespace {

common::Result<SeparatedStems> run(const TesselLiteModel& model, std::span<const float> samples,
                                   const SeparateParams& params, const LiteNetwork& network,
                                   std::chrono::steady_clock::time_point started) {
  const std::size_t channels = model.num_channels;
  const std::size_t frames = samples.size() / channels;
  const std::size_t chunk = model.chunk_size;
  const std::size_t instruments = model.num_instruments;
  const auto settings = model.stft_settings();
  const std::size_t bins = model.n_fft / 2 + 1;
  const std::size_t dim_f = model.dim_f;
  const std::size_t dim_c = 2 * channels;

  SeparatedStems result;
  if (frames == 0) {
    // No complete frame: nothing to separate.
    result.stems = {{"vocals", {}}, {"other", {}}};
    return result;
  }

  const auto plan = end_padded_plan(frames, chunk, model.num_overlap);
  const std::size_t total = plan.chunk_count;
  log::debug(kLogTarget, "tessel-lite separation parameters",
             {log::field("num_chunks", total), log::field("chunk_size", chunk), log::field("step_size", plan.step)});
  log::info(kLogTarget, "Tessel Lite separation starting", {log::field("total_chunks", total)});

  std::vector<float> padded(plan.padded * channels, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  const std::vector<float> window = build_crossfade_window(chunk);
  std::vector<std::vector<float>> acc(instruments * channels, std::vector<float>(plan.padded, 0.0f));
  std::vector<float> window_sum(plan.padded, 0.0f);
  const at::Device device = torch_device(model.device);
  engine::cpu::TeamPlanner team;

  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t start = plan.start(k);
    try {
      throw_if_cancelled(params.cancel);
      team.next_chunk();

      // Spectrum planes of both channels -> (1, dim_c, dim_f, T).
      std::size_t t_frames = 0;
      at::Tensor input;
      for (std::size_t c = 0; c < channels; ++c) {
        const auto x = engine::copy_chunk_channel(padded, channels, start, c, 0, chunk);
        const auto stft_out = stft_forward(settings, x);
        if (c == 0) {
          t_frames = stft_out.frames;
          input = at::empty({1, static_cast<std::int64_t>(dim_c), static_cast<std::int64_t>(dim_f),
                             static_cast<std::int64_t>(t_frames)},
                            at::kFloat);
        }
        float* dst = input.data_ptr<float>();
        std::memcpy(dst + (2 * c) * dim_f * t_frames, stft_out.real.data(), dim_f * t_frames * sizeof(float));
        std::memcpy(dst + (2 * c + 1) * dim_f * t_frames, stft_out.imag.data(), dim_f * t_frames * sizeof(float));
      }

      at::Tensor out = network(input.to(device)).squeeze(0);
      if (out.dim() != 4) {
        return common::fail(fmt::format("spec_per_instrument must be 4-D (instruments, dim_c, F, T), got [{}]",
                                        fmt::join(out.sizes(), ", ")));
      }
      if (out.size(1) != static_cast<std::int64_t>(dim_c)) {
        return common::fail(fmt::format("dim_c mismatch: tensor has {}, config expects {} (num_channels={} × 2)",
                                        out.size(1), dim_c, channels));
      }
      if (out.size(2) != static_cast<std::int64_t>(dim_f)) {
        return common::fail(fmt::format("freq mismatch: tensor has {}, config expects {}", out.size(2), dim_f));
      }
      at::Tensor host;
      try {
        host = out.to(at::kCPU).contiguous().flatten();
      } catch (const std::exception& e) {
        return common::fail(fmt::format("flatten error: {}", e.what()));
      }
      out.reset();
      const float* spectrum_out = host.data_ptr<float>();
      const std::size_t out_frames = static_cast<std::size_t>(host.numel()) / (instruments * dim_c * dim_f);

      std::vector<float> re(bins * out_frames), im(bins * out_frames);
      for (std::size_t i = 0; i < instruments; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
          const float* plane_re = spectrum_out + ((i * dim_c) + 2 * c) * dim_f * out_frames;
          const float* plane_im = plane_re + dim_f * out_frames;
          std::fill(re.begin(), re.end(), 0.0f);
          std::fill(im.begin(), im.end(), 0.0f);
          std::copy(plane_re, plane_re + dim_f * out_frames, re.begin());
          std::copy(plane_im, plane_im + dim_f * out_frames, im.begin());
          const auto y = stft_inverse(settings, re, im, bins, out_frames);
          engine::overlap_add(acc[i * channels + c], start, std::span(y).first(std::min(chunk, y.size())), window);
        }
      }
      for (std::size_t j = 0; j < chunk; ++j) window_sum[start + j] += window[j];
    } catch (const Cancelled&) {
      log::info(kLogTarget, "separation cancelled by user", {log::field("chunk", k), log::field("total", total)});
      return common::fail(std::string(kCancelledText), std::string(common::kCancelled));
    } catch (const std::exception& e) {
      return common::fail(error_text(e));
    }

    if (params.on_progress) {
      params.on_progress(fmt::format("chunk_{}_of_{}", k + 1, total),
                         static_cast<std::int64_t>(20 + (65 * (k + 1)) / total));
    }
    if (k % 4 == 0 || k + 1 == total) {
      log::info(kLogTarget, "Tessel Lite processed chunk", {log::field("chunk", k + 1), log::field("total", total)});
    }
  }

  static constexpr const char* kNames[] = {"vocals", "other"};
  for (std::size_t i = 0; i < instruments; ++i) {
    result.stems.push_back(
        Stem{i < 2 ? kNames[i] : fmt::format("instrument_{}", i),
             engine::finish_overlap_add(std::span(acc).subspan(i * channels, channels), window_sum, frames)});
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  log::info(kLogTarget, "Tessel Lite separation complete",
            {log::field("stems", result.stems.size()), log::field("duration_ms", result.elapsed_ms)});
  return result;
}

}  // namespace

common::Result<SeparatedStems> separate_with_network(const TesselLiteModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const LiteNetwork& network) {
  const auto started = std::chrono::steady_clock::now();
  engine::cpu::use_compute_threads();
  common::Result<SeparatedStems> result = common::fail("separation did not run");
  try {
    c10::InferenceMode guard;
    result = run(model, samples, params, network, started);
  } catch (const std::exception& e) {
    result = common::fail(error_text(e));
  }
  // The run's buffers are all freed: their pages go back to the system.
  engine::cpu::release_free_memory();
  return result;
}

common::Result<SeparatedStems> separate_tessel_lite(const TesselLiteModel& model, std::span<const float> samples,
                                                    const SeparateParams& params) {
  return separate_with_network(model, samples, params, [&](const at::Tensor& input) {
    return tessel_lite_forward(model, input, params.cancel);
  });
}

}  // namespace ovri::quib::music::tessel::lite
