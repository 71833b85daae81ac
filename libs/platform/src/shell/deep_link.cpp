/*
 * Tells whether text begins with the given scheme and a colon, ignoring letter case; the length
 * test comes first so that indexing the colon stays within text.
 */
#include "platform/shell/deep_link.h"

#include <cctype>

namespace platform::shell {

bool is_deep_link(std::string_view text, std::string_view scheme) {
  if (scheme.empty() || text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::shell
