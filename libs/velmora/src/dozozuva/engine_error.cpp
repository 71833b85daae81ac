/*
 * Builds the engine's error values, pairing a kind string that code can branch on with a readable
 * message that says which area failed. Every builder ends in make, and fmt_engine_error hands the
 * message back for display.
 */
#include "velmora/dozozuva/engine_error.h"

#include <fmt/format.h>

#include <cstring>

namespace velmora::dozozuva {

namespace {
// Copies the kind into a string of its own, so the error does not depend on the caller's view
// staying alive.
common::Error make(std::string_view kind, std::string message) {
  return common::Error{std::string(kind), std::move(message)};
}
}  // namespace

common::Error input_format_not_supported(std::string_view what) {
  return make(error_kind::kInputFormatNotSupported,
              fmt::format("input format not supported: {} (no driver could decode it)", what));
}

common::Error output_format_not_supported(std::string_view what) {
  return make(error_kind::kOutputFormatNotSupported, fmt::format("output format not supported: {}", what));
}

common::Error io_error(const std::error_code& code) {
  return make(error_kind::kIo, fmt::format("io error: {}", code.message()));
}

// errno holds POSIX codes, which the generic category translates: ENOENT gives the system's "No
// such file or directory" text after the "io error: " prefix.
common::Error io_error_from_errno(int errno_value) {
  return io_error(std::error_code(errno_value, std::generic_category()));
}

common::Error io_error_text(std::string_view message) {
  return make(error_kind::kIo, fmt::format("io error: {}", message));
}

common::Error decode_error(std::string_view stage, std::string_view message) {
  return make(error_kind::kDecode, fmt::format("decode error in {}: {}", stage, message));
}

common::Error encode_error(std::string_view stage, std::string_view message) {
  return make(error_kind::kEncode, fmt::format("encode error in {}: {}", stage, message));
}

common::Error resample_error(std::string_view stage, std::string_view message) {
  return make(error_kind::kResample, fmt::format("resample error in {}: {}", stage, message));
}

common::Error internal_error(std::string_view what) {
  return make(error_kind::kInternal, fmt::format("internal: {}", what));
}

// The kind is left out here, so callers that need to branch on it must keep the Error itself.
std::string fmt_engine_error(const common::Error& error) { return error.message; }

}  // namespace velmora::dozozuva
