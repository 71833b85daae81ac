#pragma once
// Addresses of the program's own URL scheme ("velmora://auth/callback?code=x")
// as the system hands them over: launch arguments, and the addresses of what
// GApplication was asked to open. Only these reach GApplication (which would
// take any other argument for a file to open) and the page.

#include <string_view>

namespace platform::shell {

// True when `text` begins with `scheme` in any letter case and then ":";
// the rest of the address is passed on as it is. An empty scheme matches
// nothing.
bool is_deep_link(std::string_view text, std::string_view scheme);

}  // namespace platform::shell
