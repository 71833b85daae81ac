#pragma once
// How the system's errors read in our texts: "{description} (os error {n})",
// as in "Failed to read dir: Permission denied (os error 13)".

#include <string>
#include <system_error>

namespace common {

std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace common
