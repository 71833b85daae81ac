#pragma once
// UTF-8 checks for text that comes from outside (environment, files, paths).

#include <string>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace common
