// The two loaders of the engine: from safetensors bytes with the caller's
// configuration and precision, and from a file with the built-in configuration.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "quib/music/tessel/engine/bsroformer/weights.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

namespace log = common::log;

at::Device torch_device(ComputeDevice device) {
  return device == ComputeDevice::Metal ? at::Device(at::kMPS) : at::Device(at::kCPU);
}

std::string device_text(const at::Device& device) { return device.str(); }

// A read-only private mapping of a whole file.
class FileMapping {
 public:
  static std::expected<std::shared_ptr<FileMapping>, std::string> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    auto mapping = std::shared_ptr<FileMapping>(new FileMapping());
    mapping->size_ = static_cast<std::size_t>(st.st_size);
    if (mapping->size_ > 0) {
      void* p = ::mmap(nullptr, mapping->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
      }
      mapping->data_ = p;
    }
    ::close(fd);
    return mapping;
  }
  ~FileMapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  // Drops the resident pages that lie wholly inside `bytes` (a part of the
  // mapping that has been copied out); reading them again would fault them
  // back in from the file.
  void release(std::span<const std::byte> bytes) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size()) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }

 private:
  FileMapping() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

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

  auto mapping = FileMapping::open(path);
  if (!mapping) {
    return inference_error(fmt::format("BS-RoFormer load failed: Failed to read safetensors: {}", mapping.error()));
  }
  auto file = SafetensorsFile::parse((*mapping)->bytes());
  if (!file) return inference_error(fmt::format("BS-RoFormer load failed: {}", file.error().message));

  try {
    c10::InferenceMode guard;
    // The engine owns copies of the weights: the file may change or shrink
    // while it runs. Each tensor's pages are dropped once it is copied, so the
    // file and the copies are not resident together.
    const auto& map = **mapping;
    const WeightSource source(*file, torch_dev, at::kFloat,
                              [&map](std::span<const std::byte> bytes) { map.release(bytes); });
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
