/*
 * Lets a WebKit automation session drive the application's web view. automation_requested()
 * decides whether this is wanted, and allow_automation() then switches it on for a context and
 * connects the first signal. When a session starts, that handler describes the application and
 * connects a second signal, through which the session obtains its view. One heap-allocated state
 * object is passed along to both handlers.
 */
#include "automation.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/log.h"

namespace platform::shell::gtk {

namespace {
constexpr std::string_view kTarget = "platform::shell::gtk";
constexpr std::string_view kFlag = "--automation";
constexpr const char* kAllowVar = "VELMORA_ALLOW_AUTOMATION";

struct AutomationState {
  std::function<WebKitWebView*()> view;
  std::string name;
  std::string version;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The view is asked for at the time of the request, so `view` must still be callable then.
  return static_cast<AutomationState*>(data)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<AutomationState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->name.c_str());
  // The zeros stay for parts sscanf does not reach: "1.2" gives 1, 2 and 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(state->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  // Drops the reference that webkit_application_info_new() returned.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  common::log::warn(kTarget, fmt::format("automation session {} started: the window is remote-controlled",
                                         webkit_automation_session_get_id(session)));
}
}  // namespace

// The flag alone is not enough: the environment variable must also be exactly "1". The scan starts
// at 1 to skip the program name.
bool automation_requested(int argc, char** argv) {
  bool flag = false;
  for (int i = 1; i < argc; ++i) flag = flag || std::string_view(argv[i]) == kFlag;
  const char* allow = std::getenv(kAllowVar);
  return flag && allow != nullptr && std::string_view(allow) == "1";
}

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view, const std::string& name,
                      const std::string& version) {
  // Lives as long as the process: the context is the default one.
  auto* state = new AutomationState{std::move(view), name, version};
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The handlers get the raw `state` pointer, so it must not be freed while the context can still
  // emit signals.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), state);
}

}  // namespace platform::shell::gtk
