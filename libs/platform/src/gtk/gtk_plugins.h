#pragma once
// The shell's plug-in commands ("plugin:<module>|<command>") on GTK: the
// application module, deep links, the opener, file and message dialogs,
// drag-out of files, and exit/restart. Called on the main thread once the
// permission check has passed.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/shell/desktop_shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace platform::shell::gtk {

// The event that tells the page that the program opening an address of
// "plugin:opener|open_url" ended with an error soon after it started:
// {url, app, exitStatus, reason}.
inline constexpr std::string_view kLaunchFailedEvent = "opener://launch-failed";

class Plugins {
 public:
  using QuitFn = std::function<void(int code, bool restart)>;
  using EmitFn = std::function<void(const std::string& event, const common::Json& payload)>;

  void bind(GtkApplication* app, GtkWindow* window, WebKitWebView* view, const ShellOptions* options,
            const std::vector<std::string>* launch_urls, QuitFn quit, EmitFn emit);
  // Files dropped on the web view become "drag-drop" {paths} events.
  void attach_drop_target(GtkWidget* view);
  void handle(CommandCall call);

 private:
  void open_url(CommandCall& call);
  void reveal(CommandCall& call);
  void file_dialog(CommandCall& call, bool save);
  void message_dialog(CommandCall& call);
  void start_drag(CommandCall& call);

  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  const ShellOptions* options_ = nullptr;
  const std::vector<std::string>* launch_urls_ = nullptr;
  QuitFn quit_;
  EmitFn emit_;

 public:
  // Drag state, reached from GTK callbacks.
  std::vector<std::string> drag_uris_;
  std::string drag_icon_;
  GtkWidget* drag_source_ = nullptr;
  std::vector<std::string> dropped_uris_;
  bool drop_pending_ = false;
  void emit_drop();
};

}  // namespace platform::shell::gtk
