#pragma once
// Environment switches of the engine, for diagnosing a model: each one changes
// the output and is logged as a warning whenever it is active.
//   NO_GATE            set (valid UTF-8, empty included): attention gates are skipped
//   SKIP_TRANSFORMERS  set (valid UTF-8, empty included): no layer pair runs
//   MAX_LAYERS         unsigned decimal (optional "+"): at most that many layer pairs

#include <cstddef>
#include <optional>

namespace ovri::quib::music::tessel::engine::bsroformer {

// Rules applied to a raw environment value (nullptr when unset).
bool switch_set(const char* raw);
std::optional<std::size_t> parse_layer_limit(const char* raw);

bool no_gate();
bool skip_transformers();
std::optional<std::size_t> max_layers();

}  // namespace ovri::quib::music::tessel::engine::bsroformer
