#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool switch_set(const char* raw) { return raw != nullptr && valid_utf8(raw); }

std::optional<std::size_t> parse_layer_limit(const char* raw) {
  if (!switch_set(raw)) return std::nullopt;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, std::size_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::size_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

bool no_gate() { return switch_set(std::getenv("NO_GATE")); }
bool skip_transformers() { return switch_set(std::getenv("SKIP_TRANSFORMERS")); }
std::optional<std::size_t> max_layers() { return parse_layer_limit(std::getenv("MAX_LAYERS")); }

}  // namespace ovri::quib::music::tessel::engine::bsroformer
