/*
 * Reads three switches from the process environment. Two are on or off by presence, and the third
 * is a decimal count that parse_layer_limit checks digit by digit. The environment is asked again
 * on every call.
 */
#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include "common/utf8.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {}  // namespace

// Only presence and encoding matter: NO_GATE=0 also switches it on.
bool switch_set(const char* raw) { return raw != nullptr && common::is_valid_utf8(raw); }

std::optional<std::size_t> parse_layer_limit(const char* raw) {
  if (!switch_set(raw)) return std::nullopt;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A count too large for size_t yields no limit instead of a wrapped number.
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
