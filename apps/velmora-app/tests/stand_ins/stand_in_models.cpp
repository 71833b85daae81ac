// Writes the model files of the stand-in registry: a small Tessel Lite and a
// small Tessel Core network with RANDOM weights (a run gives noise, not
// stems), each sealed as a `.quib` container under the key in KEY_FILE (64
// hex digits), model-sizes.json with the sizes the application must build the
// small Tessel Core with (for VELMORA_MODEL_SIZES), and models.json naming the
// manifest entries they stand in for.
//
// With --full-size it writes Tessel Lite and Tessel Core at the shipped
// networks' widths instead (random weights all the same; the benchmarks time
// the application on them), each also as plain-named safetensors
// (tessel-lite.safetensors, tessel-core.safetensors: the very same values)
// for the engine's own benchmark.
//
// Usage: velmora-stand-in-models --key-file KEY_FILE --out DIR [--full-size]

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_models.h"

namespace {

namespace fs = std::filesystem;
namespace models = separation_run_test;

int fail(const std::string& text) {
  std::fprintf(stderr, "velmora-stand-in-models: %s\n", text.c_str());
  return 1;
}

bool parse_key(std::string text, std::array<std::uint8_t, 32>& key) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    key[i] = static_cast<std::uint8_t>(value);
  }
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// One sealed model: written under a temporary name first, so that a reader
// never sees half a file.
bool seal(const fs::path& out, const std::string& name, ovri::quib_vespat::testing::QuibRecipe recipe) {
  const fs::path part = out / (name + ".quib.part");
  if (!test_support::write_file(part, ovri::quib_vespat::testing::build_quib(recipe))) {
    std::fprintf(stderr, "velmora-stand-in-models: cannot write %s\n", part.c_str());
    return false;
  }
  std::error_code ec;
  fs::rename(part, out / (name + ".quib"), ec);
  if (ec) std::fprintf(stderr, "velmora-stand-in-models: cannot write %s: %s\n", name.c_str(), ec.message().c_str());
  return !ec;
}

struct Network {
  const char* name;  // the registry's model name
  const char* keymap;
  std::vector<models::TensorRecipe> tensors;
  const char* label;
};

// The stand-ins of the road a person tries: Tessel Lite with base and growth
// 8 and bottleneck 16; Tessel Core with width 16, one layer pair of the
// shipped 8 x 64 attention, feed-forward hidden 32 and mask hidden 4. The
// application builds Tessel Core 12 layers deep unless told otherwise:
// kSmallSizes tells it (the file VELMORA_MODEL_SIZES names).
std::vector<Network> small_networks() {
  return {{"tessel-lite", "tessel_lite", models::tessel_lite_tensors(8, 8, 16),
           "format=quib; model=Tessel Lite stand-in (random weights), v=1"},
          {"tessel-core", "tessel_core", models::roformer_tensors(16, 1, 8, 64, 32, 4),
           "format=quib; model=Tessel Core stand-in (random weights), v=1"}};
}
constexpr const char* kSmallSizes = R"({"tessel_core": {"depth": 1}})";

// The shipped networks' widths: Tessel Lite with base and growth 128 and
// bottleneck 4; Tessel Core with width 256, 12 layers of 8 x 64 attention,
// feed-forward and mask hidden 1024.
std::vector<Network> full_size_networks() {
  return {{"tessel-lite", "tessel_lite", models::tessel_lite_tensors(128, 128, 4),
           "format=quib; model=Tessel Lite full-size stand-in (random weights), v=1"},
          {"tessel-core", "tessel_core", models::roformer_tensors(256, 12, 8, 64, 1024, 1024),
           "format=quib; model=Tessel Core full-size stand-in (random weights), v=1"}};
}

// Seals every network under `key`, each with a nonce of its own, and writes
// models.json last: the script takes it as the sign that the folder is
// complete. With `safetensors` each network is also written as plain-named
// safetensors (the very same values).
int write_models(const fs::path& out, const std::array<std::uint8_t, 32>& key, const std::vector<Network>& networks,
                 std::uint32_t seed, bool safetensors) {
  std::random_device random;
  nlohmann::json index = nlohmann::json::array();
  for (const auto& network : networks) {
    if (safetensors) {
      const fs::path weights = out / (std::string(network.name) + ".safetensors");
      if (!test_support::write_file(weights, models::random_safetensors(network.tensors, seed))) {
        return fail("cannot write " + weights.string());
      }
    }
    ovri::quib_vespat::testing::QuibRecipe recipe;
    recipe.key = key;
    for (auto& b : recipe.nonce) b = static_cast<std::uint8_t>(random());
    recipe.name = network.label;
    recipe.plain =
        models::to_u8(models::random_safetensors(network.tensors, seed, models::shipped_keymap(network.keymap)));
    if (!seal(out, network.name, std::move(recipe))) return 1;
    index.push_back({{"name", network.name},
                     {"id", std::string(network.name) + "-v1"},
                     {"file_name", std::string(network.name) + "-v1.quib"}});
    ++seed;
  }
  if (!test_support::write_file(out / "models.json", index.dump(2) + "\n")) return fail("cannot write models.json");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path key_file, out;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--full-size") {
      full = true;
    } else if (i + 1 < argc && flag == "--key-file") {
      key_file = argv[++i];
    } else if (i + 1 < argc && flag == "--out") {
      out = argv[++i];
    }
  }
  if (key_file.empty() || out.empty()) {
    return fail("usage: velmora-stand-in-models --key-file KEY_FILE --out DIR [--full-size]");
  }

  std::ifstream key_in(key_file);
  std::array<std::uint8_t, 32> key{};
  if (!key_in || !parse_key(std::string(std::istreambuf_iterator<char>(key_in), {}), key)) {
    return fail("the key file must hold 64 hex digits: " + key_file.string());
  }

  fs::create_directories(out);
  if (full) {
    // The shipped sizes hold for these: no sizes file of small models stays.
    std::error_code ec;
    fs::remove(out / "model-sizes.json", ec);
    if (write_models(out, key, full_size_networks(), 11, true) != 0) return 1;
    std::fprintf(stderr, "velmora-stand-in-models: full-size Tessel Lite and Tessel Core in %s\n", out.c_str());
    return 0;
  }
  if (!test_support::write_file(out / "model-sizes.json", std::string(kSmallSizes) + "\n")) {
    return fail("cannot write model-sizes.json");
  }
  if (write_models(out, key, small_networks(), std::random_device()(), false) != 0) return 1;
  std::fprintf(stderr, "velmora-stand-in-models: Tessel Lite and Tessel Core with random weights in %s\n", out.c_str());
  return 0;
}
