// libFuzzer entry over the safetensors reader: any bytes must parse or fail
// cleanly, and every view a parse hands out must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ovri/quib/music/tessel/engine/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ovri::quib::music::tessel::engine::SafetensorsFile;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto file = SafetensorsFile::parse(bytes);
  if (!file) return 0;
  std::size_t total = 0;
  for (const auto& t : file->tensors()) {
    if (t.data.data() < bytes.data() || t.data.data() + t.data.size() > bytes.data() + bytes.size()) std::abort();
    volatile std::byte sink{};
    for (auto b : t.data) sink = b;  // touch every byte (ASan checks the bounds)
    total += t.data.size();
    if (!file->tensor(t.name)) std::abort();
  }
  if (total > size) std::abort();
  return 0;
}
