#pragma once
// The error of the engine library's in-process engines (the BS-RoFormer engine
// and the configured-model engines): a kind and the underlying text.

#include <expected>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ovri::quib::music::tessel::engine {

enum class SeparationErrorKind { Io, Config, Stft, Inference, Audio };

struct SeparationError {
  SeparationErrorKind kind = SeparationErrorKind::Inference;
  std::string text;  // the step's prefix and the underlying library's message

  bool operator==(const SeparationError&) const = default;
};

template <class T>
using SeparationResult = std::expected<T, SeparationError>;

inline std::unexpected<SeparationError> inference_error(std::string text) {
  return std::unexpected<SeparationError>(SeparationError{SeparationErrorKind::Inference, std::move(text)});
}

// "Io", "Config", "Stft", "Inference", "Audio".
std::string_view separation_error_kind_name(SeparationErrorKind kind);

// Display form: "IO error: {}", "Config error: {}", "STFT error: {}",
// "Inference error: {}" or "Audio error: {}" around the text.
std::string fmt_separation_error(const SeparationError& error);

// Debug form: the kind's name and the text quoted, with quotes, backslashes and
// control characters escaped: Inference("BS-RoFormer load failed: ...").
std::string debug_separation_error(const SeparationError& error);

// The same failure as the common error value (kind name, display text).
common::Error to_common_error(const SeparationError& error);

}  // namespace ovri::quib::music::tessel::engine
