#pragma once
// Small text helpers shared by the parsers of headers, manifests, reports and
// settings.

#include <string_view>

namespace common {

// The white space of the "C" locale: what std::isspace accepts there.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";
// Spaces and tabs only: the optional white space of HTTP headers and policies.
inline constexpr std::string_view kBlanks = " \t";
// Spaces, tabs and line ends: what a line of a child's output or a header
// line may carry around its value.
inline constexpr std::string_view kLineSpace = " \t\r\n";

// `text` without the characters of `chars` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view chars = kWhitespace) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

}  // namespace common
