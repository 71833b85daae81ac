/*
 * Switches on media streams and answers a web view's permission requests inside the signal
 * handler. Each request is sorted into a PermissionAsk, which allow_permission judges against the
 * view's current address and the page origin.
 */
#include "media_capture.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/shell/media_permission.h"

namespace platform::shell::gtk {

namespace {
constexpr std::string_view kTarget = "platform::shell::gtk";

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* page_origin = static_cast<const std::string*>(data);
  // A request of neither kind below keeps the defaults and still goes to allow_permission.
  PermissionAsk ask;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    ask.user_media = true;
    ask.audio = webkit_user_media_permission_is_for_audio_device(media);
    ask.video = webkit_user_media_permission_is_for_video_device(media);
    ask.display = webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    ask.device_info = true;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (allow_permission(ask, uri != nullptr ? uri : "", *page_origin)) {
    webkit_permission_request_allow(request);
  } else {
    common::log::warn(kTarget, fmt::format("Permission request of type {} refused", G_OBJECT_TYPE_NAME(request)));
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled, so WebKit's default handler does not run after this one.
  return TRUE;
}
}  // namespace

void enable_media_capture(WebKitSettings* settings, bool mock_devices) {
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (mock_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
}

// Only the pointer is stored, so the string must outlive the signal connection; each request reads
// its value afresh.
void answer_permission_requests(WebKitWebView* view, const std::string* page_origin) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request),
                   const_cast<std::string*>(page_origin));
}

}  // namespace platform::shell::gtk
