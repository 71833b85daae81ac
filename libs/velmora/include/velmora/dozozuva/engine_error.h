#pragma once
// The error of every operation of the conversion engine. Each kind has a fixed
// display text; decode, encode and resample errors also name the stage that
// failed ("dragonglass", "dragonbone", "dawn", ...). Errors travel as
// common::Error values whose `kind` is one of the constants below and whose
// message is the whole display text.

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace velmora::dozozuva {

namespace error_kind {
inline constexpr std::string_view kInputFormatNotSupported = "input_format_not_supported";
inline constexpr std::string_view kOutputFormatNotSupported = "output_format_not_supported";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kDecode = "decode";
inline constexpr std::string_view kEncode = "encode";
inline constexpr std::string_view kResample = "resample";
inline constexpr std::string_view kInternal = "internal";
}  // namespace error_kind

// "input format not supported: {} (no driver could decode it)"
common::Error input_format_not_supported(std::string_view what);
// "output format not supported: {}"
common::Error output_format_not_supported(std::string_view what);
// "io error: {}" with the system's message.
common::Error io_error(const std::error_code& code);
common::Error io_error_from_errno(int errno_value);
// "io error: {}" with a text of ours ("not a regular file").
common::Error io_error_text(std::string_view message);
// "decode error in {stage}: {message}"
common::Error decode_error(std::string_view stage, std::string_view message);
// "encode error in {stage}: {message}"
common::Error encode_error(std::string_view stage, std::string_view message);
// "resample error in {stage}: {message}"
common::Error resample_error(std::string_view stage, std::string_view message);
// "internal: {}"
common::Error internal_error(std::string_view what);

// The display text of an engine error.
std::string fmt_engine_error(const common::Error& error);

}  // namespace velmora::dozozuva
