/*
 * Separates audio into stems by turning each chunk into STFT planes, passing them through a
 * network and adding the inverse transforms into one accumulator for each stem and channel. The
 * chunk loop belongs to separate_in_chunks; the callback given to it does the work of one chunk
 * and reports shape errors as results. The network is a parameter, so separate_tessel_lite binds
 * the real forward pass to loaded weights while a caller can supply another function of the same
 * shapes. Frequencies above the model's dim_f are dropped before the network and come back as
 * zeros.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "ovri/quib/music/tessel/engine/chunking.h"
#include "ovri/quib/music/tessel/lite/tessel_lite.h"
#include "quib/music/tessel/chunk_driver.h"
#include "quib/music/tessel/lite/network.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::lite {

using engine::stft_forward;
using engine::stft_inverse;

// Sets the device and the weights here; the other model fields keep the defaults of
// TesselLiteModel, and the key names come from `keymap`.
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

common::Result<SeparatedStems> separate_with_network(const TesselLiteModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const LiteNetwork& network) {
  const std::size_t channels = model.num_channels;
  const std::size_t chunk = model.chunk_size;
  const std::size_t instruments = model.num_instruments;
  const auto settings = model.stft_settings();
  // A real signal's one-sided spectrum has n_fft / 2 + 1 bins, so an n_fft of 2048 gives 1025.
  const std::size_t bins = model.n_fft / 2 + 1;
  const std::size_t dim_f = model.dim_f;
  // Each channel takes two planes, real then imaginary, so stereo gives a dim_c of 4.
  const std::size_t dim_c = 2 * channels;
  const at::Device device = torch_device(model.device);

  const ChunkedRun run{.channels = channels,
                       .chunk_size = chunk,
                       .num_overlap = model.num_overlap,
                       .stems = instruments,
                       .stem_name =
                           [](std::size_t i) {
                             static constexpr const char* kNames[] = {"vocals", "other"};
                             return i < 2 ? std::string(kNames[i]) : fmt::format("instrument_{}", i);
                           },
                       .log = {.target = kLogTarget,
                               .parameters = "tessel-lite separation parameters",
                               .starting = "Tessel Lite separation starting",
                               .processed = "Tessel Lite processed chunk",
                               .processed_every = 4,
                               .complete = "Tessel Lite separation complete"}};
  // Reads the chunk at work.start from work.padded and adds its output to work.acc; a returned
  // failure carries the reason.
  return separate_in_chunks(samples, params, run, [&](const ChunkWork& work) -> common::Result<void> {
    const std::size_t start = work.start;
    // Spectrum planes of both channels -> (1, dim_c, dim_f, T).
    std::size_t t_frames = 0;
    at::Tensor input;
    for (std::size_t c = 0; c < channels; ++c) {
      const auto x = engine::copy_chunk_channel(work.padded, channels, start, c, 0, chunk);
      const auto stft_out = stft_forward(settings, x);
      // The frame count is known after the first transform. The other channels have the same chunk
      // length, so they fit the same tensor. It starts uninitialised, and the loop fills both
      // planes of each channel.
      if (c == 0) {
        t_frames = stft_out.frames;
        input = at::empty({1, static_cast<std::int64_t>(dim_c), static_cast<std::int64_t>(dim_f),
                           static_cast<std::int64_t>(t_frames)},
                          at::kFloat);
      }
      float* dst = input.data_ptr<float>();
      // Planes are stored frequency by frequency, so copying dim_f * t_frames values keeps the
      // lowest dim_f bins. For channel 1 the real part goes to plane 2 and the imaginary part to
      // plane 3.
      std::memcpy(dst + (2 * c) * dim_f * t_frames, stft_out.real.data(), dim_f * t_frames * sizeof(float));
      std::memcpy(dst + (2 * c + 1) * dim_f * t_frames, stft_out.imag.data(), dim_f * t_frames * sizeof(float));
    }

    // Drops the batch dimension. A batch size other than 1 survives squeeze and is caught by the
    // 4-D check.
    at::Tensor out = network(input.to(device)).squeeze(0);
    if (out.dim() != 4) {
      return common::fail(fmt::format("spec_per_instrument must be 4-D (instruments, dim_c, F, T), got [{}]",
                                      fmt::join(out.sizes(), ", ")));
    }
    // The code below works with raw offsets built from dim_c and dim_f, so a mismatch has to stop
    // here.
    if (out.size(1) != static_cast<std::int64_t>(dim_c)) {
      return common::fail(fmt::format("dim_c mismatch: tensor has {}, config expects {} (num_channels={} × 2)",
                                      out.size(1), dim_c, channels));
    }
    if (out.size(2) != static_cast<std::int64_t>(dim_f)) {
      return common::fail(fmt::format("freq mismatch: tensor has {}, config expects {}", out.size(2), dim_f));
    }
    at::Tensor host;
    try {
      // The offsets below need row-major host memory, which contiguous() ensures.
      host = out.to(at::kCPU).contiguous().flatten();
    } catch (const std::exception& e) {
      return common::fail(fmt::format("flatten error: {}", e.what()));
    }
    // Gives up this handle before the inverse transforms; `host` keeps its own storage alive, even
    // if it shares it on the CPU.
    out.reset();
    const float* spectrum_out = host.data_ptr<float>();
    // Frames follow from the element count: 2 * 4 * 1024 * 256 values over 2 * 4 * 1024 give 256.
    const std::size_t out_frames = static_cast<std::size_t>(host.numel()) / (instruments * dim_c * dim_f);

    std::vector<float> re(bins * out_frames), im(bins * out_frames);
    for (std::size_t i = 0; i < instruments; ++i) {
      for (std::size_t c = 0; c < channels; ++c) {
        // With stereo, instrument 1 and channel 1 start at plane 1 * 4 + 2 = 6, and the imaginary
        // plane 7 follows.
        const float* plane_re = spectrum_out + ((i * dim_c) + 2 * c) * dim_f * out_frames;
        const float* plane_im = plane_re + dim_f * out_frames;
        // Rows from dim_f up to bins stay zero, as the network gives no values for them. The
        // copies need dim_f to be no larger than bins.
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        std::copy(plane_re, plane_re + dim_f * out_frames, re.begin());
        std::copy(plane_im, plane_im + dim_f * out_frames, im.begin());
        const auto y = stft_inverse(settings, re, im, bins, out_frames);
        // An inverse longer than the chunk is cut to it and a shorter one adds what it has.
        // Accumulators run by instrument, then channel: instrument 1, channel 1 of stereo is 1 * 2
        // + 1 = 3.
        engine::overlap_add(work.acc[i * channels + c], start, std::span(y).first(std::min(chunk, y.size())),
                            work.window);
      }
    }
    return {};
  });
}

common::Result<SeparatedStems> separate_tessel_lite(const TesselLiteModel& model, std::span<const float> samples,
                                                    const SeparateParams& params) {
  // Passing the cancel flag on lets a run stop inside a chunk's forward pass.
  return separate_with_network(model, samples, params, [&](const at::Tensor& input) {
    return tessel_lite_forward(model, input, params.cancel);
  });
}

}  // namespace ovri::quib::music::tessel::lite
