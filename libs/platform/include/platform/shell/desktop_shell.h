#pragma once
// The desktop window as the application sees it: one window with a web view
// that shows the embedded interface from the page scheme, routes the page's
// commands (application commands to the application, "plugin:..." commands
// to the shell's own plug-ins after the permission check), sends events to
// the page, serves local files within the asset scope, and hands addresses
// of the application's URL scheme to the running instance.
//
// The Linux implementation is GTK 3 + WebKitGTK; nothing of them leaks here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/asset_table.h"
#include "platform/shell/permissions.h"

namespace platform::shell {

// A channel that the page made (`__VELMORA__.channel`) and passed as a
// command argument: a stream of messages to the page, delivered in the order
// they were sent. May be used from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const common::Json& message) = 0;
};

// A call from the page. `reply` must be called exactly once, from any thread;
// an error is the rejection text.
struct CommandCall {
  std::string name;
  common::Json args = common::Json::object();
  std::string window_label;
  std::function<void(std::expected<common::Json, std::string>)> reply;
  // The page's channel that an argument value names, or null when the value
  // names none. May be empty where no page is behind the call.
  std::function<std::shared_ptr<Channel>(const common::Json& value)> open_channel;
};

// The running window, for the application's handle. Every method may be
// called from any thread; work on the window happens on the main thread.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // Sends a named event with a JSON payload to the page's listeners.
  virtual void emit(std::string_view event, const common::Json& payload) = 0;
  // Opens the web inspector of the web view labelled `label`; fails with
  // "Main window not found" for any other label or once the window is gone.
  virtual common::Result<void> open_devtools(std::string_view label) = 0;
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 1440;  // logical pixels
  int height = 900;
  int min_width = 800;
  int min_height = 600;
  // The window's icon: icon_size x icon_size pixels, 8-bit RGBA rows; none when empty.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
};

struct ShellOptions {
  std::string application_id;                  // the D-Bus name of the single instance
  std::string url_scheme = "velmora";          // deep links: "velmora://..."
  std::string page_scheme = "velmora";         // velmora://localhost/
  std::string asset_scheme = "velmora-asset";  // velmora-asset://localhost/<encoded path>
  std::string content_security_policy;         // sent with every page
  WindowOptions window;

  // The application's identity, answered by "plugin:app|...".
  std::string app_name;
  std::string app_version;
  std::string app_identifier;

  const AssetTable* assets = nullptr;  // must outlive run()
  AssetScope scope;
  const CommandAuthority* authority = nullptr;  // must outlive run()

  // An application command; false when the name is unknown (the shell then
  // answers "Command {} not found"). Called on the main thread.
  std::function<bool(CommandCall)> on_command;
  // Called once on the main thread after the window exists.
  std::function<void(std::shared_ptr<WindowHandle>)> on_ready;

  // Plug-in modules beside the shell's own, by module name ("updater"):
  // called on the main thread for "plugin:<name>|..." calls that passed the
  // permission check.
  std::map<std::string, std::function<void(CommandCall)>> plugin_modules;
  // The program that "plugin:process|restart" starts in place of this one;
  // empty: the running program again.
  std::function<std::filesystem::path()> restart_executable;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Runs the event loop on the calling (main) thread until the application
  // quits, and answers the exit status. A second launch hands its addresses
  // to the running instance and answers 0. Fails with the shell's error when
  // the window cannot be created or the loop cannot run.
  virtual common::Result<int> run(ShellOptions options, int argc, char** argv) = 0;
};

// The GTK/WebKitGTK shell.
std::unique_ptr<DesktopShell> make_desktop_shell();

}  // namespace platform::shell
