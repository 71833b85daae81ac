// The two loaders of the engine: from safetensors bytes with the caller's
// configuration and precision, and from a file with the built-in configuration.

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/file_bytes.h"
#include "quib/music/tessel/engine/bsroformer/weights.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

namespace log = common::log;

at::Device torch_device(ComputeDevice device) {
  return device == ComputeDevice::Metal ? at::Device(at::kMPS) : at::Device(at::kCPU);
}

std::string device_text(const at::Device& device) { return device.str(); }

}  // namespace

ComputeDevice default_gpu_or_cpu() { return at::hasMPS() ? ComputeDevice::Metal : ComputeDevice::Cpu; }

BsRoformerEngine::BsRoformerEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BsRoformerEngine::~BsRoformerEngine() = default;
BsRoformerEngine::BsRoformerEngine(BsRoformerEngine&&) noexcept = default;
BsRoformerEngine& BsRoformerEngine::operator=(BsRoformerEngine&&) noexcept = default;

const BsRoformerConfig& BsRoformerEngine::config() const { return impl_->config; }
const StftSettings& BsRoformerEngine::stft() const { return impl_->stft; }
std::string BsRoformerEngine::device_name() const { return device_text(impl_->device); }
std::string BsRoformerEngine::dtype_name() const { return c10::toString(impl_->dtype); }
std::size_t BsRoformerEngine::layer_count() const { return impl_->layers.size(); }
std::size_t BsRoformerEngine::band_count() const { return impl_->band_split.to_features.size(); }
std::size_t BsRoformerEngine::stem_count() const { return impl_->mask_estimators.size(); }

SeparationResult<BsRoformerEngine> load_bsroformer_from_bytes(std::span<const std::byte> bytes, BsRoformerConfig config,
                                                              std::string_view precision) {
  // The default GPU device; the CPU device stands in where there is none.
  const at::Device device = torch_device(default_gpu_or_cpu());
  at::ScalarType dtype = at::kFloat;
  if (precision == "fp16") {
    log::info(kEngineTarget, "Using fp16 (half precision)");
    if (device.is_cpu()) {
      // The CPU back end has no half-precision kernels for these operations.
      log::warn(kEngineTarget, "fp16 is not available on the CPU device; running in 32-bit float",
                {log::field("device", device_text(device))});
    } else {
      dtype = at::kHalf;
    }
  }
  log::info(kEngineTarget, "Vavu device + precision selected",
            {log::field("device", device_text(device)), log::field("dtype", c10::toString(dtype))});
  log::info(kEngineTarget, "Loading BS-RoFormer from bytes",
            {log::field("dtype", c10::toString(dtype)), log::field("dim", config.dim),
             log::field("depth", config.depth), log::field("stems", config.num_stems)});

  // The caller's bytes are only borrowed for this call: every weight is copied.
  auto file = SafetensorsFile::parse(bytes);
  if (!file) return inference_error(fmt::format("SafeTensors parse failed: {}", file.error().message));

  try {
    c10::InferenceMode guard;
    const WeightSource source(*file, device, dtype);
    auto impl = build_engine(source, config, device, dtype);
    log::info(kTarget, "BS-RoFormer model loaded",
              {log::field("depth", impl->layers.size()), log::field("bands", impl->band_split.to_features.size()),
               log::field("stems", impl->mask_estimators.size())});
    return BsRoformerEngine(std::move(impl));
  } catch (const std::exception& e) {
    return inference_error(fmt::format("BS-RoFormer load failed: {}", error_text(e)));
  }
}

BsRoformerConfig builtin_vocals_config() {
  return BsRoformerConfig{
      .band_widths = standard_band_widths(),
      .dim = 512,
      .depth = 12,
      .heads = 8,
      .dim_head = 64,
      .ff_mult = 4,
      .num_stems = 1,
      .time_depth = 1,
      .freq_depth = 1,
      .mask_depth = 2,
      .mask_expansion = 4,
      .n_fft = 2048,
      .hop_length = 441,
      .win_length = 2048,
      .chunk_size = 352800,
      .num_overlap = 2,
      .attn_dropout = 0.1f,
      .ff_dropout = 0.1f,
      .sample_rate = 44100,
      .stereo = true,
  };
}

SeparationResult<BsRoformerEngine> load_bsroformer_from_file(const std::filesystem::path& path, ComputeDevice device) {
  return load_bsroformer_from_file(path, device, builtin_vocals_config());
}

SeparationResult<BsRoformerEngine> load_bsroformer_from_file(const std::filesystem::path& path, ComputeDevice device,
                                                             const BsRoformerConfig& config) {
  const at::Device torch_dev = torch_device(device);
  log::info(kTarget, "Loading BS-RoFormer model on the tensor library",
            {log::field("path", path), log::field("device", device_text(torch_dev)), log::field("dim", config.dim),
             log::field("depth", config.depth), log::field("bands", config.band_widths.size())});

  // Read, not mapped: the file may be truncated or replaced while the
  // weights are copied out of it.
  const auto read = FileBytes::read(path);
  if (!read) {
    return inference_error(
        fmt::format("BS-RoFormer load failed: Failed to read safetensors: {}", read.error().message));
  }
  auto file = SafetensorsFile::parse(read->bytes());
  if (!file) return inference_error(fmt::format("BS-RoFormer load failed: {}", file.error().message));

  try {
    c10::InferenceMode guard;
    // The engine owns copies of the weights. Each tensor is copied once and
    // its pages of the file's bytes are given back at once, so the file and
    // the copies are not held whole together.
    const FileBytes& bytes = *read;
    const WeightSource source(*file, torch_dev, at::kFloat,
                              [&bytes](std::span<const std::byte> part) { bytes.release(part); });
    auto impl = build_engine(source, config, torch_dev, at::kFloat);
    log::info(kTarget, "BS-RoFormer model loaded",
              {log::field("depth", impl->layers.size()), log::field("bands", impl->band_split.input_widths.size()),
               log::field("stems", impl->mask_estimators.size())});
    return BsRoformerEngine(std::move(impl));
  } catch (const std::exception& e) {
    return inference_error(fmt::format("BS-RoFormer load failed: {}", error_text(e)));
  }
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
