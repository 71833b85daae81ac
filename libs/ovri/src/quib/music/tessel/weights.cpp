/*
 * Loads SafeTensors weights into a map from name to tensor and answers lookups on it. Loading
 * parses the bytes, copies each tensor into memory of its own, widens it to F32, moves it to the
 * chosen device and stores it under its real name. Stored names such as p12 are indexes into a
 * keymap, whose lines split_keymap produces; other names are kept as they are. The first failure
 * ends the load and drops the map built so far.
 */
#include "ovri/quib/music/tessel/weights.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/safetensors.h"
#include "quib/music/tessel/engine/torch_dtype.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel {

using engine::Dtype;

Device choose_device() {
  // The Metal back end only exists on macOS builds of libtorch.
  return at::hasMPS() ? Device::Mps : Device::Cpu;
}

std::string_view device_name(Device device) { return device == Device::Mps ? "mps" : "cpu"; }

at::Device torch_device(Device device) { return device == Device::Mps ? at::Device(at::kMPS) : at::Device(at::kCPU); }

// The special members are defined here because destroying Impl needs its complete type. A
// moved-from map has no Impl, so assign to it before calling its other methods.
WeightMap::WeightMap() : impl_(std::make_unique<Impl>()) {}
WeightMap::~WeightMap() = default;
WeightMap::WeightMap(WeightMap&&) noexcept = default;
WeightMap& WeightMap::operator=(WeightMap&&) noexcept = default;

std::size_t WeightMap::size() const { return impl_->tensors.size(); }

// The map's hash takes std::string, so the view is copied for the search.
bool WeightMap::contains(std::string_view name) const { return impl_->tensors.contains(std::string(name)); }

// A missing name gives nullopt, while a scalar tensor gives an empty vector.
std::optional<std::vector<std::int64_t>> WeightMap::shape(std::string_view name) const {
  const auto it = impl_->tensors.find(std::string(name));
  if (it == impl_->tensors.end()) return std::nullopt;
  const auto sizes = it->second.sizes();
  return std::vector<std::int64_t>(sizes.begin(), sizes.end());
}

// The reference points into the map's own entry. It stays valid when other entries are added, but
// not after the map is destroyed.
const at::Tensor& lookup_weight(const WeightMap& weights, const std::string& name, std::string_view target) {
  const auto& tensors = weights.impl().tensors;
  const auto it = tensors.find(name);
  if (it == tensors.end()) {
    common::log::debug(target, "weight lookup failed", {common::log::field("missing_key", name)});
    throw NetworkFailure(std::string(kWeightLookupFailed));
  }
  return it->second;
}

// Reads a 'p', an optional '+' and decimal digits: "p12" gives 12 and "p+7" gives 7. "p", "p+",
// "p1x" and a number beyond 64 bits give nullopt, which makes the loader keep the stored name.
std::optional<std::uint64_t> keymap_index(std::string_view stored_name) {
  if (stored_name.size() < 2 || stored_name[0] != 'p') return std::nullopt;
  std::string_view digits = stored_name.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked because either the multiplication or the added digit can pass the
    // 64-bit limit.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// Position is meaning here, since keymap_index picks lines by number. Blank lines are therefore
// kept: "a\n\nb" gives "a", "" and "b". A final newline adds no entry, and empty text gives an
// empty list.
std::vector<std::string> split_keymap(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

common::Result<WeightMap> load_keymapped_weights(std::span<const std::byte> bytes, Device device,
                                                 std::span<const std::string> keymap, const LoadTexts& texts) {
  namespace log = common::log;
  log::info(texts.target, texts.start);
  const auto started = std::chrono::steady_clock::now();

  auto file = engine::SafetensorsFile::parse(bytes);
  if (!file) return common::fail(fmt::format("SafeTensors parse error: {}", file.error().message));

  WeightMap weights;
  auto& tensors = weights.impl().tensors;
  // Tensors made under this guard carry no autograd tracking, which weights used for inference do
  // not need.
  c10::InferenceMode guard;
  const at::Device target = torch_device(device);
  for (const auto& view : file->tensors()) {
    std::vector<std::int64_t> shape(view.shape.begin(), view.shape.end());
    const auto type = engine::torch_type(view.dtype, engine::StoredFloats::UpToSingle);
    if (!type) return common::fail(fmt::format("Unsupported dtype {} for {}", dtype_name(view.dtype), view.name));
    at::Tensor tensor;
    try {
      at::Tensor cpu = at::empty(shape, at::TensorOptions().dtype(*type).device(at::kCPU));
      // An empty tensor may have a null data pointer, so the copy is skipped for it.
      if (!view.data.empty()) std::memcpy(cpu.data_ptr(), view.data.data(), view.data.size());
      // The networks compute in F32 and libtorch has no CPU half kernels for
      // their operations: widen half-precision weights once, here.
      if (*type != at::kFloat) cpu = cpu.to(at::kFloat);
      // On the CPU the tensor is already in place and is moved, which saves a second copy.
      tensor = target.is_cpu() ? std::move(cpu) : cpu.to(target);
    } catch (const std::exception& e) {
      // Creating or moving the tensor failed (memory, or a shape the tensor
      // library refuses): name the tensor and the cause.
      return common::fail(fmt::format("Tensor {}: {}", view.name, error_text(e)));
    }

    std::string name = view.name;
    if (const auto n = keymap_index(view.name)) {
      // A keymap of 3 lines accepts p0 to p2; p3 fails the whole load.
      if (*n >= keymap.size()) {
        return common::fail(fmt::format("Key {} index {} exceeds keymap length {}", view.name, *n, keymap.size()));
      }
      name = keymap[*n];
    }
    // If two stored tensors end up with the same name, the later one replaces the earlier.
    tensors.insert_or_assign(std::move(name), std::move(tensor));
  }

  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::debug(
      texts.target, texts.detail,
      {log::field("weights", tensors.size()), log::field("elapsed_ms", elapsed_ms), log::field("stripped", true)});
  log::info(texts.target, texts.ready, {log::field("elapsed_ms", elapsed_ms)});
  return weights;
}

}  // namespace ovri::quib::music::tessel
