#pragma once
// Which media permission requests of a page the window grants: audio-only
// capture and the listing of devices, to the application's own pages only.

#include <string_view>

namespace platform::shell {

struct PermissionAsk {
  bool user_media = false;   // capture (getUserMedia)
  bool device_info = false;  // device names (enumerateDevices)
  bool audio = false;
  bool video = false;
  bool display = false;  // screen capture
};

// True to allow: the page at `page_uri` lies under `page_origin` and asks
// either for device names or for audio capture without video or screen.
// Everything else (another page, video, screen, any other permission) is refused.
bool allow_permission(const PermissionAsk& ask, std::string_view page_uri, std::string_view page_origin);

}  // namespace platform::shell
