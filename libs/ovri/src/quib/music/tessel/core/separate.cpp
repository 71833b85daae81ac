#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/cancelled.h"
#include "common/log.h"
#include "ovri/quib/music/tessel/core/tessel_core.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/core/network.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::core {

namespace log = common::log;
using engine::stft_forward;
using engine::stft_inverse;

common::Result<TesselCoreModel> load_tessel_core_weights(std::span<const std::byte> bytes, Device device,
                                                         std::span<const std::string> keymap) {
  auto weights = load_keymapped_weights(bytes, device, keymap,
                                        {.target = kLogTarget,
                                         .start = "Loading Tessel Core weights",
                                         .detail = "tessel-core weights loaded (debug detail)",
                                         .ready = "Tessel Core weights ready"});
  if (!weights) return common::fail(weights.error());
  TesselCoreModel model;
  model.device = device;
  model.weights = std::move(*weights);
  return model;
}

namespace {

constexpr std::size_t kChannels = 2;

common::Result<SeparatedStems> run(const TesselCoreModel& model, std::span<const float> samples,
                                   const SeparateParams& params, const CoreNetwork& network,
                                   std::chrono::steady_clock::time_point started) {
  const auto settings = model.stft_settings();
  const std::size_t frames = samples.size() / kChannels;
  const std::size_t chunk = model.chunk_size;
  const std::size_t stems = model.num_stems;
  const std::size_t bins = model.n_fft / 2 + 1;
  const auto& names = tessel_core_stem_names();

  SeparatedStems result;
  if (frames == 0) {
    // No complete frame: six empty stems.
    for (std::size_t s = 0; s < stems; ++s) result.stems.push_back({names.at(s), {}});
    return result;
  }

  const auto plan = engine::end_padded_plan(frames, chunk, model.num_overlap);
  const std::size_t total = plan.chunk_count;
  log::debug(kLogTarget, "tessel-core separation parameters",
             {log::field("num_chunks", total), log::field("chunk_size", chunk), log::field("step_size", plan.step)});
  log::info(kLogTarget, "Tessel Core separation starting", {log::field("total_chunks", total)});

  std::vector<float> padded(plan.padded * kChannels, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  std::vector<std::vector<float>> acc(stems * kChannels, std::vector<float>(plan.padded, 0.0f));
  std::vector<float> window_sum(plan.padded, 0.0f);
  const auto window = engine::build_crossfade_window(chunk);
  const at::Device device = torch_device(model.device);
  engine::cpu::TeamPlanner team;

  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t start = plan.start(i);
    try {
      throw_if_cancelled(params.cancel);
      team.next_chunk();

      std::array<engine::Spectrum, kChannels> spectra;
      engine::cpu::parallel_for(kChannels, [&](std::int64_t c, int) {
        spectra[static_cast<std::size_t>(c)] = stft_forward(
            settings, engine::copy_chunk_channel(padded, kChannels, start, static_cast<std::size_t>(c), 0, chunk));
      });
      const auto& left = spectra[0];
      const auto& right = spectra[1];
      const std::size_t t_frames = left.frames;
      const std::size_t width = 4 * bins;
      at::Tensor input = at::empty({static_cast<std::int64_t>(t_frames * width)}, at::kFloat);
      float* x = input.data_ptr<float>();
      for (std::size_t t = 0; t < t_frames; ++t) {
        float* row = x + t * width;
        for (std::size_t k = 0; k < bins; ++k) {
          const std::size_t p = k * t_frames + t;
          row[4 * k] = left.real[p];
          row[4 * k + 1] = left.imag[p];
          row[4 * k + 2] = right.real[p];
          row[4 * k + 3] = right.imag[p];
        }
      }
      const at::Tensor masks =
          network(input.reshape({1, static_cast<std::int64_t>(t_frames), static_cast<std::int64_t>(width)}).to(device));
      // The masks are read as plain floats below: their shape must be exactly
      // the input's, per stem.
      const std::vector<std::int64_t> mask_shape{1, static_cast<std::int64_t>(stems),
                                                 static_cast<std::int64_t>(t_frames), static_cast<std::int64_t>(width)};
      if (masks.sizes() != at::IntArrayRef(mask_shape) || masks.scalar_type() != at::kFloat) {
        return common::fail(fmt::format("mask tensor of shape [{}] does not match the expected [{}]",
                                        fmt::join(masks.sizes(), ", "), fmt::join(mask_shape, ", ")));
      }

      const at::Tensor host_masks = masks.to(at::kCPU).contiguous();
      const float* all_masks = host_masks.data_ptr<float>();
      // Each stem and channel: masked spectrum, inverse STFT and overlap-add
      // into its own accumulator, side by side on the compute threads.
      engine::cpu::parallel_for(static_cast<std::int64_t>(stems * kChannels), [&](std::int64_t task, int) {
        const auto s = static_cast<std::size_t>(task) / kChannels, c = static_cast<std::size_t>(task) % kChannels;
        const float* m = all_masks + s * t_frames * width;
        std::vector<float> re(bins * t_frames), im(bins * t_frames);
        for (std::size_t t = 0; t < t_frames; ++t) {
          for (std::size_t k = 0; k < bins; ++k) {
            const std::size_t p = t * width + 4 * k + 2 * c;
            const float x_re = x[p], x_im = x[p + 1];
            const float m_re = m[p], m_im = m[p + 1];
            re[k * t_frames + t] = x_re * m_re - x_im * m_im;
            im[k * t_frames + t] = x_im * m_re + x_re * m_im;
          }
        }
        const auto y = stft_inverse(settings, re, im, bins, t_frames);
        engine::overlap_add(acc[s * kChannels + c], start, std::span(y).first(std::min(chunk, y.size())), window);
      });
      for (std::size_t j = 0; j < chunk; ++j) window_sum[start + j] += window[j];
    } catch (const Cancelled&) {
      log::info(kLogTarget, "separation cancelled by user", {log::field("chunk", i), log::field("total", total)});
      return common::fail(std::string(kCancelledText), std::string(common::kCancelled));
    } catch (const std::exception& e) {
      return common::fail(error_text(e));
    }

    if (i % 5 == 0 || i + 1 == total) {
      log::info(kLogTarget, "processed chunk", {log::field("chunk", i + 1), log::field("total", total)});
    }
    if (params.on_progress) {
      params.on_progress(fmt::format("chunk_{}_of_{}", i + 1, total),
                         static_cast<std::int64_t>(20 + (i + 1) * 65 / total));
    }
  }

  for (std::size_t s = 0; s < stems; ++s) {
    result.stems.push_back(
        Stem{s < names.size() ? names[s] : fmt::format("stem_{}", s),
             engine::finish_overlap_add(std::span(acc).subspan(s * kChannels, kChannels), window_sum, frames)});
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  log::info(kLogTarget, "Tessel Core separation complete",
            {log::field("stems", result.stems.size()), log::field("duration_ms", result.elapsed_ms)});
  return result;
}

}  // namespace

common::Result<SeparatedStems> separate_with_network(const TesselCoreModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const CoreNetwork& network) {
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

common::Result<SeparatedStems> separate_tessel_core(const TesselCoreModel& model, std::span<const float> samples,
                                                    const SeparateParams& params) {
  return separate_with_network(model, samples, params, [&](const at::Tensor& input) {
    return tessel_core_forward(model, input, params.cancel);
  });
}

}  // namespace ovri::quib::music::tessel::core
