/*
 * Recovers the model manifest compiled into the program and parses it. The stored form is hex text
 * of bytes XORed with a keystream; scramble_manifest produces that form and unscramble_manifest
 * reverses it. Loading then checks UTF-8 before the YAML reader sees the text.
 */
#include "ovri/models/embedded_manifest.h"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include "common/utf8.h"

extern const unsigned char ovri_models_manifest_scrambled[];
extern const std::size_t ovri_models_manifest_scrambled_size;

namespace ovri::models {

namespace {
// Keystream shared with cmake/ScrambleManifest.cmake.
class Keystream {
 public:
  std::uint8_t next() {
    // The state stays below 2^31, so the product fits in 64 bits. Any change here must be made in
    // the CMake script too, or the embedded text no longer unscrambles.
    state_ = (state_ * 1103515245u + 12345u) % 2147483648u;
    return static_cast<std::uint8_t>((state_ >> 16) & 0xFF);
  }

 private:
  std::uint64_t state_ = 0x5EED1234;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Uppercase digits are refused, as scramble_manifest writes lowercase only.
  return -1;
}

}  // namespace

std::string scramble_manifest(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Keystream keys;
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // XOR is its own inverse, so both directions start a new Keystream and take one key byte per
    // text byte, in order.
    auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ keys.next());
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

common::Result<std::string> unscramble_manifest(std::string_view stored) {
  // Each byte is two digits, so an odd length means truncated data.
  if (stored.size() % 2 != 0) return common::fail("models.manifest.yaml is damaged in this build", "manifest");
  Keystream keys;
  std::string out;
  out.reserve(stored.size() / 2);
  for (std::size_t i = 0; i < stored.size(); i += 2) {
    int hi = hex_value(stored[i]), lo = hex_value(stored[i + 1]);
    if (hi < 0 || lo < 0) return common::fail("models.manifest.yaml is damaged in this build", "manifest");
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(hi * 16 + lo) ^ keys.next()));
  }
  return out;
}

common::Result<std::string> embedded_manifest_text() {
  return unscramble_manifest(std::string_view(reinterpret_cast<const char*>(ovri_models_manifest_scrambled),
                                              ovri_models_manifest_scrambled_size));
}

common::Result<ModelManifest> load_embedded_manifest() {
  auto text = embedded_manifest_text();
  if (!text) return common::fail(text.error());
  if (!common::is_valid_utf8(*text)) return common::fail("models.manifest.yaml is not valid UTF-8", "manifest");
  auto manifest = read_model_manifest(*text);
  if (!manifest)
    return common::fail(fmt::format("models.manifest.yaml failed to parse: {}", manifest.error().message), "manifest");
  return manifest;
}

}  // namespace ovri::models
