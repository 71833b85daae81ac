/*
 * Grants audio-only capture or a pure device-info request, and only when the page URI begins with
 * a non-empty origin.
 */
#include "platform/shell/media_permission.h"

namespace platform::shell {

bool allow_permission(const PermissionAsk& ask, std::string_view page_uri, std::string_view page_origin) {
  if (page_origin.empty() || !page_uri.starts_with(page_origin)) return false;
  if (ask.device_info) return !ask.user_media;
  return ask.user_media && ask.audio && !ask.video && !ask.display;
}

}  // namespace platform::shell
