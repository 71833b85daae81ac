// libFuzzer over the reader of deep-link addresses (platform/shell/deep_link.h):
// any text, against the program's scheme and against a scheme the input
// brings itself (the text before its first newline).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell/deep_link.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// What the reader promises, checked the long way round.
void check_reading(std::string_view text, std::string_view scheme) {
  const bool taken = platform::shell::is_deep_link(text, scheme);
  const bool expected = !scheme.empty() && text.size() > scheme.size() && text[scheme.size()] == ':' &&
                        same_letters(text.substr(0, scheme.size()), scheme);
  check(taken == expected);
  // The same answer every time, and for the text in another letter case.
  check(platform::shell::is_deep_link(text, scheme) == taken);
  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  check(platform::shell::is_deep_link(upper, scheme) == taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reading(text, "velmora");
  const auto newline = text.find('\n');
  if (newline != std::string_view::npos) check_reading(text.substr(newline + 1), text.substr(0, newline));
  return 0;
}
