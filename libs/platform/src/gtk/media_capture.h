#pragma once
// Microphone capture in the window: the page's media permission requests
// are answered here, not left to WebKit's default (which refuses them all).

#include <webkit2/webkit2.h>

#include <string>

namespace platform::shell::gtk {

// Turns on media capture for the view's pages; `mock_devices` puts WebKit's
// mock microphone and camera in place of real ones (tests only).
void enable_media_capture(WebKitSettings* settings, bool mock_devices);

// Allows audio-only capture and the listing of devices to pages of
// `page_origin` ("velmora://localhost/"); refuses video and screen capture,
// any request of another page, and every other permission request.
// `page_origin` must outlive the view.
void answer_permission_requests(WebKitWebView* view, const std::string* page_origin);

}  // namespace platform::shell::gtk
