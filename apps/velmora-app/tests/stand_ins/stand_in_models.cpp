// Writes the model files of the stand-in registry: a small Tessel Lite
// network with RANDOM weights (a run gives noise, not stems), sealed as a
// `.quib` container under the key in KEY_FILE (64 hex digits), and
// models.json naming the manifest entry it stands in for.
//
// Usage: velmora-stand-in-models --key-file KEY_FILE --out DIR

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  fs::path key_file, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--key-file") key_file = argv[i + 1];
    if (flag == "--out") out = argv[i + 1];
  }
  if (key_file.empty() || out.empty()) return fail("usage: velmora-stand-in-models --key-file KEY_FILE --out DIR");

  std::ifstream key_in(key_file);
  std::array<std::uint8_t, 32> key{};
  if (!key_in || !parse_key(std::string(std::istreambuf_iterator<char>(key_in), {}), key)) {
    return fail("the key file must hold 64 hex digits: " + key_file.string());
  }

  ovri::quib_vespat::testing::QuibRecipe recipe;
  recipe.key = key;
  std::random_device random;
  for (auto& b : recipe.nonce) b = static_cast<std::uint8_t>(random());
  recipe.name = "format=quib; model=Tessel Lite stand-in (random weights), v=1";
  recipe.plain = models::to_u8(models::random_safetensors(models::tessel_lite_tensors(8, 8, 16), random(),
                                                          models::shipped_keymap("tessel_lite")));
  // Written under a temporary name first: the script takes models.json as the
  // sign that the folder is complete.
  const fs::path part = out / "tessel-lite.quib.part";
  models::write_bytes(part, ovri::quib_vespat::testing::build_quib(recipe));
  std::error_code ec;
  fs::rename(part, out / "tessel-lite.quib", ec);
  if (ec) return fail("cannot write " + (out / "tessel-lite.quib").string() + ": " + ec.message());
  const nlohmann::json index = nlohmann::json::array(
      {{{"name", "tessel-lite"}, {"id", "tessel-lite-v1"}, {"file_name", "tessel-lite-v1.quib"}}});
  models::write_bytes(out / "models.json", index.dump(2) + "\n");
  std::fprintf(stderr, "velmora-stand-in-models: Tessel Lite with random weights in %s\n", out.c_str());
  return 0;
}
