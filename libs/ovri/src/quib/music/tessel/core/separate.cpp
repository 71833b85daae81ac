/*
 * Loads the weights and separates stereo audio into stems. The chunk driver calls back once per
 * chunk; the callback transforms both channels, interleaves them into the network's layout,
 * multiplies the spectrum by the returned masks and overlap-adds each inverse transform into the
 * accumulator of its stem and channel. The network is passed in as a callable, so the signal
 * processing does not depend on how the masks are made.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "ovri/quib/music/tessel/core/tessel_core.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/chunk_driver.h"
#include "quib/music/tessel/core/network.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::core {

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
  // Only the device and weights are set here; the remaining settings keep the defaults of
  // TesselCoreModel.
  TesselCoreModel model;
  model.device = device;
  model.weights = std::move(*weights);
  return model;
}

namespace {

// The interleaving below spells out left and right and four floats per bin, so changing this
// number alone is not enough.
constexpr std::size_t kChannels = 2;

}  // namespace

common::Result<SeparatedStems> separate_with_network(const TesselCoreModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const CoreNetwork& network) {
  const auto settings = model.stft_settings();
  const std::size_t chunk = model.chunk_size;
  const std::size_t stems = model.num_stems;
  // A real signal's spectrum has n_fft / 2 + 1 distinct bins: 2048 gives 1025.
  const std::size_t bins = model.n_fft / 2 + 1;
  const auto& names = tessel_core_stem_names();
  const at::Device device = torch_device(model.device);

  const ChunkedRun run{
      .channels = kChannels,
      .chunk_size = chunk,
      .num_overlap = model.num_overlap,
      .stems = stems,
      .stem_name = [&](std::size_t s) { return s < names.size() ? names[s] : fmt::format("stem_{}", s); },
      .log = {.target = kLogTarget,
              .parameters = "tessel-core separation parameters",
              .starting = "Tessel Core separation starting",
              .processed = "processed chunk",
              .processed_every = 5,
              .complete = "Tessel Core separation complete"}};
  return separate_in_chunks(samples, params, run, [&](const ChunkWork& work) -> common::Result<void> {
    const std::size_t start = work.start;
    std::array<engine::Spectrum, kChannels> spectra;
    // Each task writes its own slot of spectra, so no lock is needed.
    engine::cpu::parallel_for(kChannels, [&](std::int64_t c, int) {
      spectra[static_cast<std::size_t>(c)] = stft_forward(
          settings, engine::copy_chunk_channel(work.padded, kChannels, start, static_cast<std::size_t>(c), 0, chunk));
    });
    const auto& left = spectra[0];
    const auto& right = spectra[1];
    const std::size_t t_frames = left.frames;
    const std::size_t width = 4 * bins;
    at::Tensor input = at::empty({static_cast<std::int64_t>(t_frames * width)}, at::kFloat);
    // Read again when the masks are applied. On the CPU the network receives a view of this same
    // memory, so it must not modify its argument.
    float* x = input.data_ptr<float>();
    for (std::size_t t = 0; t < t_frames; ++t) {
      float* row = x + t * width;
      for (std::size_t k = 0; k < bins; ++k) {
        // Spectra are stored bin by bin, the input frame by frame. With 10 frames, bin 2 of frame
        // 3 is read at 23 and written to row 3, columns 8 to 11.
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
    const std::vector<std::int64_t> mask_shape{1, static_cast<std::int64_t>(stems), static_cast<std::int64_t>(t_frames),
                                               static_cast<std::int64_t>(width)};
    if (masks.sizes() != at::IntArrayRef(mask_shape) || masks.scalar_type() != at::kFloat) {
      return common::fail(fmt::format("mask tensor of shape [{}] does not match the expected [{}]",
                                      fmt::join(masks.sizes(), ", "), fmt::join(mask_shape, ", ")));
    }

    // Holds the storage behind all_masks, so it must outlive the parallel loop.
    const at::Tensor host_masks = masks.to(at::kCPU).contiguous();
    const float* all_masks = host_masks.data_ptr<float>();
    // Each stem and channel: masked spectrum, inverse STFT and overlap-add
    // into its own accumulator, side by side on the compute threads.
    engine::cpu::parallel_for(static_cast<std::int64_t>(stems * kChannels), [&](std::int64_t task, int) {
      // Task 5 is stem 2, channel 1. The pairs are distinct, so no two tasks share an accumulator.
      const auto s = static_cast<std::size_t>(task) / kChannels, c = static_cast<std::size_t>(task) % kChannels;
      const float* m = all_masks + s * t_frames * width;
      std::vector<float> re(bins * t_frames), im(bins * t_frames);
      for (std::size_t t = 0; t < t_frames; ++t) {
        for (std::size_t k = 0; k < bins; ++k) {
          // One index serves both the input and the stem's mask, as their layouts match. In frame
          // 0, bin 3 of channel 1 has its real part at 14 and its imaginary part at 15.
          const std::size_t p = t * width + 4 * k + 2 * c;
          const float x_re = x[p], x_im = x[p + 1];
          const float m_re = m[p], m_im = m[p + 1];
          // Complex product of input and mask, stored back bin by bin for the inverse: (1 + 2i)(3
          // + 4i) gives -5 + 10i. The mask can therefore shift phase as well as level.
          re[k * t_frames + t] = x_re * m_re - x_im * m_im;
          im[k * t_frames + t] = x_im * m_re + x_re * m_im;
        }
      }
      const auto y = stft_inverse(settings, re, im, bins, t_frames);
      // The inverse may return more or fewer samples than the chunk; taking more than it holds
      // would read past its end.
      engine::overlap_add(work.acc[s * kChannels + c], start, std::span(y).first(std::min(chunk, y.size())),
                          work.window);
    });
    return {};
  });
}

common::Result<SeparatedStems> separate_tessel_core(const TesselCoreModel& model, std::span<const float> samples,
                                                    const SeparateParams& params) {
  return separate_with_network(model, samples, params, [&](const at::Tensor& input) {
    // The cancel flag also reaches into the forward pass, so a request can take effect in the
    // middle of a chunk.
    return tessel_core_forward(model, input, params.cancel);
  });
}

}  // namespace ovri::quib::music::tessel::core
