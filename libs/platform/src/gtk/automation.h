#pragma once
// Remote control of the window by a WebDriver service (WebKitWebDriver), so
// that tests can drive the real window. It stays off unless the program is
// started with "--automation" (what the WebDriver service passes) and the
// environment sets VELMORA_ALLOW_AUTOMATION=1: an ordinary start never offers
// its page to a remote controller.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace platform::shell::gtk {

// True when this start asks for automation and the environment allows it.
bool automation_requested(int argc, char** argv);

// Lets a WebDriver session take the window's web view, which `view` gives
// once the window exists; the view must have been made with
// "is-controlled-by-automation" set. Logs each session that starts.
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view, const std::string& name,
                      const std::string& version);

}  // namespace platform::shell::gtk
