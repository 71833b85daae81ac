/*
 * Checks allow_permission, which decides from the kinds of access asked for, the page's URI and
 * our own URI prefix. A grant needs a page under that prefix and either audio capture alone or the
 * device names.
 */
#include "platform/shell/media_permission.h"

#include <gtest/gtest.h>

namespace {

using platform::shell::PermissionAsk;

TEST(MediaPermission, AudioOnlyCaptureAndDeviceNamesForOurOwnPages) {
  const std::string_view ours = "velmora://localhost/";
  struct Row {
    const char* name;
    PermissionAsk ask;
    std::string_view uri;
    bool allowed;
  };
  // Video or display refuses the whole request even when audio is asked for too, and user_media
  // without a named kind is refused as well.
  const Row rows[] = {
      {"microphone", {.user_media = true, .audio = true}, "velmora://localhost/sparks", true},
      {"device names", {.device_info = true}, "velmora://localhost/", true},
      {"camera", {.user_media = true, .video = true}, "velmora://localhost/sparks", false},
      {"microphone and camera", {.user_media = true, .audio = true, .video = true}, "velmora://localhost/", false},
      {"screen with sound", {.user_media = true, .audio = true, .display = true}, "velmora://localhost/", false},
      {"nothing named", {.user_media = true}, "velmora://localhost/", false},
      {"another page", {.user_media = true, .audio = true}, "https://example.org/velmora://localhost/", false},
      {"a look-alike host", {.device_info = true}, "velmora://localhost.example/", false},
      {"no page yet", {.user_media = true, .audio = true}, "", false},
      {"any other permission (geolocation, notifications)", {}, "velmora://localhost/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::shell::allow_permission(row.ask, row.uri, ours), row.allowed);
  }
}

}  // namespace
