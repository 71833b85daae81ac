/*
 * Renders a separation error as text in two forms, a prefixed message for people and a quoted
 * debug form, and builds the common error from its kind name and message.
 */
#include "ovri/quib/music/tessel/engine/separation_error.h"

#include <fmt/format.h>

namespace ovri::quib::music::tessel::engine {

std::string_view separation_error_kind_name(SeparationErrorKind kind) {
  switch (kind) {
    case SeparationErrorKind::Io:
      return "Io";
    case SeparationErrorKind::Config:
      return "Config";
    case SeparationErrorKind::Stft:
      return "Stft";
    case SeparationErrorKind::Inference:
      return "Inference";
    case SeparationErrorKind::Audio:
      return "Audio";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "Inference";
}

std::string fmt_separation_error(const SeparationError& error) {
  switch (error.kind) {
    case SeparationErrorKind::Io:
      return fmt::format("IO error: {}", error.text);
    case SeparationErrorKind::Config:
      return fmt::format("Config error: {}", error.text);
    case SeparationErrorKind::Stft:
      return fmt::format("STFT error: {}", error.text);
    case SeparationErrorKind::Inference:
      return fmt::format("Inference error: {}", error.text);
    case SeparationErrorKind::Audio:
      return fmt::format("Audio error: {}", error.text);
  }
  return error.text;
}

// Gives the kind name around the quoted text: an Io error with text a"b becomes Io("a\"b").
std::string debug_separation_error(const SeparationError& error) {
  std::string out(separation_error_kind_name(error.kind));
  out += "(\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and are
  // copied unchanged.
  for (unsigned char c : error.text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

common::Error to_common_error(const SeparationError& error) {
  return common::Error{std::string(separation_error_kind_name(error.kind)), fmt_separation_error(error)};
}

}  // namespace ovri::quib::music::tessel::engine
