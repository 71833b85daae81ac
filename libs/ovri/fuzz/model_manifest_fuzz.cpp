// libFuzzer entry over the model manifest reader: any text reads as a
// manifest or fails with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ovri/models/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = ovri::models::read_model_manifest(text);
  if (!manifest) {
    if (manifest.error().message.empty()) std::abort();  // every failure says why
    return 0;
  }
  for (const auto& entry : manifest->models) {
    auto copy = ovri::models::clone_model_entry(entry);
    if (copy.id != entry.id || copy.engines != entry.engines || copy.hash_algo.empty()) std::abort();
  }
  return 0;
}
