// The engine facade: building an engine from a configured model and the
// chunked separation of a song with it.

#include "ovri/quib/music/tessel/engine/model/separation_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "ovri/quib/music/tessel/engine/model/chunk_tensor.h"
#include "ovri/quib/music/tessel/engine/model/onnx_session.h"
#include "ovri/quib/music/tessel/engine/scnet/scnet_network.h"

namespace ovri::quib::music::tessel::engine::model {

namespace log = common::log;

// The network behind an engine: one chunk's spectrum in, the stems' spectra out.
class ChunkNetwork {
 public:
  // Impl deletes the network through this base type, so the destructor has to be virtual.
  virtual ~ChunkNetwork() = default;
  virtual SeparationResult<ChunkTensor> run(const ChunkTensor& input) const = 0;
};

// Everything a separation needs besides the samples. The settings in stft are derived from config
// by make_engine, so changing one without the other would make the transforms disagree with the
// chunk sizes.
struct SeparationEngine::Impl {
  EngineKind kind = EngineKind::Onnx;
  std::unique_ptr<ChunkNetwork> network;
  EngineModelConfig config;
  StftSettings stft;
};

// The special members are defined here, where Impl is a complete type. A moved-from engine has no
// Impl left, and the accessors below dereference it without a check, so such an engine may just be
// destroyed or assigned to.
SeparationEngine::SeparationEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SeparationEngine::~SeparationEngine() = default;
SeparationEngine::SeparationEngine(SeparationEngine&&) noexcept = default;
SeparationEngine& SeparationEngine::operator=(SeparationEngine&&) noexcept = default;
EngineKind SeparationEngine::kind() const { return impl_->kind; }
const EngineModelConfig& SeparationEngine::config() const { return impl_->config; }
const StftSettings& SeparationEngine::stft() const { return impl_->stft; }

namespace {

class OnnxNetwork final : public ChunkNetwork {
 public:
  explicit OnnxNetwork(OnnxSession session) : session_(std::move(session)) {}
  // The session serialises its runs itself.
  SeparationResult<ChunkTensor> run(const ChunkTensor& input) const override { return run_onnx_chunk(session_, input); }

 private:
  // Mutable because run is const while the session is handed to run_onnx_chunk as a non-const
  // object.
  mutable OnnxSession session_;
};

class ScnetChunkNetwork final : public ChunkNetwork {
 public:
  explicit ScnetChunkNetwork(scnet::ScnetNetwork network) : network_(std::move(network)) {}
  SeparationResult<ChunkTensor> run(const ChunkTensor& input) const override {
    return scnet::run_scnet_chunk(network_, input);
  }

 private:
  scnet::ScnetNetwork network_;
};

// Common last step of the four loaders, each of which has validated the configuration by then. The
// configuration is copied, so the caller's object may go away afterwards.
SeparationEngine make_engine(EngineKind kind, std::unique_ptr<ChunkNetwork> network, const EngineModelConfig& config) {
  auto impl = std::make_unique<SeparationEngine::Impl>();
  impl->kind = kind;
  impl->network = std::move(network);
  impl->config = config;
  impl->stft = engine_stft_settings(config);
  return SeparationEngine(std::move(impl));
}

// Minimum, maximum (NaN skipped), mean (NaN propagates) and the first values.
struct OutputStats {
  // Both start at the far end of the float range, so the first finite value replaces both. With no
  // values, or with NaN alone, they keep these starting values and min is larger than max.
  float min = std::numeric_limits<float>::max();
  float max = -std::numeric_limits<float>::max();
  float mean = 0.0f;
  std::vector<float> first4;
};

OutputStats output_stats(std::span<const float> values) {
  OutputStats s;
  float sum = 0.0f;
  for (float v : values) {
    // Added before the NaN test on purpose: one NaN in the output then shows up in the mean,
    // although min and max pass over it.
    sum += v;
    if (std::isnan(v)) continue;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  // An empty output divides 0 by 0 and gives a NaN mean.
  s.mean = sum / static_cast<float>(values.size());
  s.first4.assign(values.begin(),
                  values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, values.size())));
  return s;
}

std::string shape_field(const std::array<std::size_t, 4>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Replaces <folder>/kChunk0FileName with the tensor's values; never follows a
// link at that path; the file is readable by its owner only.
void save_chunk0_input(const std::filesystem::path& folder, const ChunkTensor& input) {
  const std::filesystem::path path = folder / kChunk0FileName;
  // The mode given here applies when the file is created; a file that already exists keeps the
  // mode it has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string failure;
  if (fd < 0) {
    failure = std::strerror(errno);
  } else {
    // Narrows the mode of a file that existed before, ahead of the first write, so the samples are
    // not put into a file others can open. If this fails, the loop below writes nothing.
    if (::fchmod(fd, 0600) != 0) failure = std::strerror(errno);
    const char* data = reinterpret_cast<const char*>(input.values.data());
    std::size_t left = input.values.size() * sizeof(float);
    // One write may take fewer bytes than asked for, so the pointer and the remainder move on by
    // what was taken until nothing is left.
    while (failure.empty() && left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = std::strerror(errno);
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write at close. An earlier failure is kept, as it is
    // nearer to the cause.
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    log::warn(kEngineTarget, "could not save freq_input", {log::field("path", path), log::field("reason", failure)});
  }
  log::info(kEngineTarget, fmt::format("saved freq_input to {}", path.string()),
            {log::field("shape", shape_field(input.shape))});
}

// Called for the first chunk, before its output is checked, so the log also shows the shape of an
// output that is then refused.
void chunk0_diagnostics(const ChunkTensor& input, const ChunkTensor& output, const EngineDiagnostics& diagnostics) {
  // The statistics walk through the whole output, so they are computed when the message will
  // really be logged.
  if (log::enabled(log::Level::Info, kEngineTarget)) {
    const OutputStats s = output_stats(output.values);
    log::info(kEngineTarget, "model output (chunk 0)",
              {log::field("shape", shape_field(output.shape)), log::field("min", s.min), log::field("max", s.max),
               log::field("mean", s.mean), log::field("first4", fmt::format("[{}]", fmt::join(s.first4, ", ")))});
  }
  if (diagnostics.chunk0_folder) save_chunk0_input(*diagnostics.chunk0_folder, input);
}

// The output must hold every configured stem and channel and no more bins
// than the inverse STFT takes.
SeparationResult<void> check_output(const ChunkTensor& out, const EngineModelConfig& c, std::size_t bins) {
  const auto& d = out.shape;
  // The stems are later copied through raw pointers worked out from the shape, so the shape must
  // match the values actually held, and its product must not overflow.
  if (const auto count = checked_product(d); !count || out.values.size() != *count) {
    return inference_error(
        fmt::format("Model output holds {} values for the shape {}", out.values.size(), shape_field(d)));
  }
  // The last stem's last imaginary plane must exist. A validated configuration
  // keeps this far from overflowing; a wrapped count would alias stems.
  std::size_t planes = 0;
  // Computes (num_sources - 1) * dims_0 + 2 * audio_channels. With 4 stems, dims_0 of 4 and 2
  // channels that is 3 * 4 + 4 = 16, and the last plane read is number 15. The test for at least
  // one stem comes first because the subtraction would wrap at 0.
  if (c.num_sources < 1 || __builtin_mul_overflow(c.num_sources - 1, c.dims_0, &planes) ||
      __builtin_add_overflow(planes, 2 * c.audio_channels, &planes)) {
    return inference_error(fmt::format("Model output {} cannot be read: {} stems of dims_0 {} with {} channels",
                                       shape_field(d), c.num_sources, c.dims_0, c.audio_channels));
  }
  // More planes than needed are accepted and ignored, and so are further batches on axis 0, as
  // index 0 is the one read.
  if (d[0] < 1 || d[1] < planes) {
    return inference_error(
        fmt::format("Model output {} is too small: {} stems of dims_0 {} with {} channels need {} planes on axis 1",
                    shape_field(d), c.num_sources, c.dims_0, c.audio_channels, planes));
  }
  // The separation copies these rows into a buffer of bins rows, so more of them would write past
  // its end. Fewer are fine: the missing upper bins stay zero.
  if (d[2] > bins) {
    return inference_error(
        fmt::format("Model output {} has {} frequency rows, more than the STFT's {} bins", shape_field(d), d[2], bins));
  }
  if (d[3] == 0) return inference_error(fmt::format("Model output {} has no frames", shape_field(d)));
  return {};
}

}  // namespace

// Builds an ONNX engine from a model already in memory. The configuration is validated first
// because the session's input shape is computed from it, and the first step that fails hands its
// error on unchanged.
SeparationResult<SeparationEngine> load_onnx_engine_from_bytes(std::span<const std::byte> model,
                                                               const EngineModelConfig& config,
                                                               ExecutionProvider provider) {
  if (auto valid = validate_engine_config(config); !valid) return std::unexpected(valid.error());
  log::info(kEngineTarget, "Loading Tessel engine (ONNX)",
            {log::field("model", fmt::format("(memory, {} bytes)", model.size())),
             log::field("sources", fmt::format("{}", config.sources)),
             log::field("device", execution_provider_name(provider))});
  auto session = build_onnx_session_from_bytes(model, provider, chunk_input_shape(config));
  if (!session) return std::unexpected(session.error());
  return make_engine(EngineKind::Onnx, std::make_unique<OnnxNetwork>(std::move(*session)), config);
}

// Same steps as the in-memory variant, with the configuration read from its own file first, so a
// bad configuration is reported before the model is loaded.
SeparationResult<SeparationEngine> load_onnx_engine(const std::filesystem::path& model_path,
                                                    const std::filesystem::path& config_path,
                                                    ExecutionProvider provider) {
  auto config = read_engine_config(config_path);
  if (!config) return std::unexpected(config.error());
  if (auto valid = validate_engine_config(*config); !valid) return std::unexpected(valid.error());
  log::info(kEngineTarget, "Loading Tessel engine (ONNX)",
            {log::field("model", model_path), log::field("sources", fmt::format("{}", config->sources)),
             log::field("device", execution_provider_name(provider))});
  auto session = build_onnx_session(model_path, provider, chunk_input_shape(*config));
  if (!session) return std::unexpected(session.error());
  return make_engine(EngineKind::Onnx, std::make_unique<OnnxNetwork>(std::move(*session)), *config);
}

// SCNet takes two inputs, the layer sizes as JSON and the weights as bytes. There is no provider
// to choose, and the log names the device as cpu.
SeparationResult<SeparationEngine> load_scnet_engine_from_bytes(std::string_view sizes_json,
                                                                std::span<const std::byte> weights,
                                                                const EngineModelConfig& config) {
  if (auto valid = validate_engine_config(config); !valid) return std::unexpected(valid.error());
  log::info(kEngineTarget, "Loading Tessel engine (SCNet)",
            {log::field("sources", fmt::format("{}", config.sources)), log::field("device", "cpu")});
  auto network = scnet::load_scnet_network(sizes_json, weights);
  if (!network) return std::unexpected(network.error());
  return make_engine(EngineKind::Scnet, std::make_unique<ScnetChunkNetwork>(std::move(*network)), config);
}

// File variant of the SCNet loader: the configuration is read and validated before the sizes and
// weights are loaded.
SeparationResult<SeparationEngine> load_scnet_engine(const std::filesystem::path& sizes_path,
                                                     const std::filesystem::path& weights_path,
                                                     const std::filesystem::path& config_path) {
  auto config = read_engine_config(config_path);
  if (!config) return std::unexpected(config.error());
  if (auto valid = validate_engine_config(*config); !valid) return std::unexpected(valid.error());
  log::info(kEngineTarget, "Loading Tessel engine (SCNet)",
            {log::field("model", weights_path), log::field("sources", fmt::format("{}", config->sources)),
             log::field("device", "cpu")});
  auto network = scnet::load_scnet_network_from_files(sizes_path, weights_path);
  if (!network) return std::unexpected(network.error());
  return make_engine(EngineKind::Scnet, std::make_unique<ScnetChunkNetwork>(std::move(*network)), *config);
}

namespace {

// Cuts the padded song into overlapping chunks, runs each one through STFT, network and inverse
// STFT, adds the results up under a crossfade window and divides by the summed window at the end.
// The first error ends the whole run and no partial stems are returned. Allocation failures leave
// as exceptions, which separate_with_engine turns into an error.
SeparationResult<SeparationOutput> separate(const SeparationEngine::Impl& e, std::span<const float> samples,
                                            const EngineDiagnostics& diagnostics) {
  const auto started = std::chrono::steady_clock::now();
  const EngineModelConfig& c = e.config;
  // An engine is only built from a configuration that validates; this guards
  // the divisions and sizes below all the same.
  if (auto valid = validate_engine_config(c); !valid) return std::unexpected(valid.error());

  const std::size_t channels = c.audio_channels;
  // Frames per channel, rounded up: 7 interleaved samples of 2 channels make 4 frames, and the
  // missing eighth sample stays zero.
  const std::size_t n = (samples.size() + channels - 1) / channels;
  log::info(
      kEngineTarget, "Starting separation",
      {log::field("samples", n), log::field("duration_s", static_cast<float>(n) / static_cast<float>(c.sample_rate))});

  const StepAlignedPlan plan = step_aligned_plan(n, c.chunk_size, c.num_overlap);
  const std::size_t padded = plan.padded;
  log::debug(kEngineTarget, "Chunked audio",
             {log::field("num_chunks", plan.starts.size()), log::field("step_size", plan.step),
              log::field("padded_len", padded)});

  // A real signal's spectrum has n_fft / 2 + 1 distinct bins, for example 2049 for an n_fft of
  // 4096. The network may be configured for fewer, in which case the upper ones are left out of
  // its input.
  const std::size_t bins = c.n_fft / 2 + 1;
  const std::size_t rows = std::min(c.freq_bins, bins);
  // The transform gets a longer buffer than the chunk itself; the extra samples at its end are
  // zeros and are cut off again after the inverse.
  const std::size_t chunk_len = c.chunk_size + scnet_chunk_padding(c);
  const std::size_t stems = c.num_sources;

  // An upper bound on the bytes of the long buffers. With 2 channels and 4 stems there are 2 + 8 +
  // 1 = 11 vectors of padded floats, and the bound counts 5 * 3 = 15. An overflow is reported the
  // same way as memory running out.
  if (!checked_product({padded, sizeof(float), stems + 1, channels + 1})) throw std::bad_alloc();
  std::vector<std::vector<float>> signal(channels, std::vector<float>(padded, 0.0f));  // per channel, padded
  // Splits the interleaved samples: sample 5 of a stereo song goes to channel 1, frame 2. What
  // lies beyond the samples stays zero.
  for (std::size_t i = 0; i < samples.size(); ++i) signal[i % channels][i / channels] = samples[i];
  // Stem s, channel ch at s * channels + ch.
  std::vector<std::vector<float>> accumulator(stems * channels, std::vector<float>(padded, 0.0f));
  // The window weight gathered at each position. One vector serves every stem and channel, since
  // they are all added with the same window at the same starts.
  std::vector<float> window_sum(padded, 0.0f);
  const std::vector<float> window = build_crossfade_window(c.chunk_size);

  const std::size_t total = plan.starts.size();
  std::vector<float> chunk(chunk_len, 0.0f);
  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t start = plan.starts[k];

    // The chunk's spectrum, channel c's real parts on plane 2c and its
    // imaginary parts on plane 2c + 1, the lowest `rows` bins.
    ChunkTensor input;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // The buffer is reused, so it is cleared first; a chunk cut short by the end of the signal
      // would otherwise keep samples of the previous one in its tail.
      std::fill(chunk.begin(), chunk.end(), 0.0f);
      const std::size_t end = std::min(start + c.chunk_size, padded);
      std::copy(signal[ch].begin() + static_cast<std::ptrdiff_t>(start),
                signal[ch].begin() + static_cast<std::ptrdiff_t>(end), chunk.begin());
      const Spectrum spectrum = stft_forward(e.stft, chunk);
      const std::size_t frames = spectrum.frames;
      // The frame count is known once the first channel has been transformed. The other channels
      // use a buffer of the same length and so fit the same shape.
      if (ch == 0) {
        input.shape = {1, 2 * channels, rows, frames};
        input.values.assign(input.element_count(), 0.0f);
      }
      float* re = input.values.data() + input.index(0, 2 * ch, 0, 0);
      float* im = input.values.data() + input.index(0, 2 * ch + 1, 0, 0);
      // The spectrum is stored bin after bin, each with its frames in a row, so the first rows *
      // frames values are the lowest bins.
      std::copy_n(spectrum.real.begin(), rows * frames, re);
      std::copy_n(spectrum.imag.begin(), rows * frames, im);
    }

    auto output = e.network->run(input);
    if (!output) return std::unexpected(output.error());
    if (k == 0) chunk0_diagnostics(input, *output, diagnostics);
    // Must come before the pointer arithmetic below, which relies on the checked shape.
    if (auto fits = check_output(*output, c, bins); !fits) return std::unexpected(fits.error());

    const std::size_t D2 = output->shape[2];
    const std::size_t D3 = output->shape[3];
    // How much of the chunk lies inside the signal: with padded 1000, start 800 and a chunk size
    // of 300 it is 200. The added padding is never counted.
    const std::size_t covered = std::min(padded - start, c.chunk_size);
    // check_output verified the product with the output's own row count; bins can be larger, so
    // this product needs its own overflow check.
    const auto plane = checked_product({bins, D3});
    if (!plane) throw std::bad_alloc();
    std::vector<float> re(*plane), im(*plane);
    for (std::size_t s = 0; s < stems; ++s) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        // Each stem starts dims_0 planes after the one before. For stem 2, channel 1 and dims_0 of
        // 4, the real part is plane 8 + 2 = 10 and the imaginary part plane 11.
        const float* src_re = output->values.data() + output->index(0, s * c.dims_0 + 2 * ch, 0, 0);
        const float* src_im = output->values.data() + output->index(0, s * c.dims_0 + 2 * ch + 1, 0, 0);
        // Fills the lowest D2 rows; the rows from there up to bins remain zero, so the inverse
        // always gets a full spectrum.
        std::copy_n(src_re, D2 * D3, re.begin());
        std::copy_n(src_im, D2 * D3, im.begin());
        const std::vector<float> wave = stft_inverse(e.stft, re, im, bins, D3);
        // The frame count comes from the network's output, so the inverse may turn out shorter
        // than the chunk, and taking the first covered samples would then read past its end.
        if (wave.size() < covered) {
          return inference_error(fmt::format("Inverse STFT of stem {} gave {} samples, the chunk at {} needs {}", s,
                                             wave.size(), start, covered));
        }
        overlap_add(accumulator[s * channels + ch], start, std::span(wave).first(covered),
                    std::span(window).first(covered));
      }
    }
    // Done once per chunk, outside the stem loops. Adding the window for each stem as well would
    // make the divisor too large and the stems too quiet.
    for (std::size_t i = 0; i < covered; ++i) window_sum[start + i] += window[i];
    log::debug(kEngineTarget, "Processed chunk", {log::field("chunk", k + 1), log::field("total", total)});
  }

  SeparationOutput out;
  // The position of a name in the configuration is the stem's index in the accumulator.
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    EngineStem stem{.name = c.sources[i], .channels = channels, .frames = n};
    // Samples are stored channel after channel, n frames each, unlike the interleaved input. The
    // padding beyond n is dropped.
    stem.samples.resize(channels * n);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::vector<float>& acc = accumulator[i * channels + ch];
      float* row = stem.samples.data() + ch * n;
      // Undoes the window weighting: where two chunks overlap with weights 0.5 and 1, the sum is
      // divided by 1.5. The lower limit avoids a division by zero at positions where the window
      // adds up to nothing.
      for (std::size_t j = 0; j < n; ++j) row[j] = acc[j] / std::max(window_sum[j], 1e-8f);
    }
    out.stems.push_back(std::move(stem));
  }
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  log::info(kEngineTarget, "Separation complete",
            {log::field("duration_ms", out.duration_ms), log::field("stems", out.stems.size())});
  return out;
}

}  // namespace

// Public entry point. It runs the separation and turns a failed allocation into an inference
// error; other exceptions pass through to the caller.
SeparationResult<SeparationOutput> separate_with_engine(const SeparationEngine& engine, std::span<const float> samples,
                                                        const EngineDiagnostics& diagnostics) {
  const EngineModelConfig& c = engine.config();
  try {
    return separate(engine.impl(), samples, diagnostics);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Rounds up as the separation does, and takes at least one channel so that the message itself
  // cannot divide by zero.
  const std::size_t frames =
      (samples.size() + std::max<std::size_t>(c.audio_channels, 1) - 1) / std::max<std::size_t>(c.audio_channels, 1);
  return inference_error(
      fmt::format("Allocation failed: the buffers of {} stems x {} channels x {} frames do not fit in memory",
                  c.num_sources, c.audio_channels, frames));
}

}  // namespace ovri::quib::music::tessel::engine::model
