// velmora: the desktop program. Builds the generated context on its own
// thread; a launch while the window runs hands its addresses over and ends.
// Otherwise takes the data folder's window lock, installs logging, builds the
// application's state and router, and runs the window's event loop on the
// main thread until the application quits.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/openmp_wait.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "compose/startup.h"
#include "lib/app_context.h"
#include "lib/app_handle.h"
#include "lib/instance_lock.h"
#include "lib/router.h"
#include "lib/stop.h"
#include "lib/storage_origins.h"
#include "lib/window_icon.h"
#include "platform/log/glib_log.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/hand_over.h"
#include "platform/updater/updater_plugin.h"
#include "tools/tessel/pipeline.h"

extern const platform::shell::AssetEntry velmora_ui_assets[];
extern const std::size_t velmora_ui_assets_count;

// The engines' workers get their waiting before any library starts (the
// program may start itself again then).
COMMON_OPENMP_WAIT_AT_LOAD;

namespace {

using velmora::app::Json;

// A note on the services this start talks to (scripts/run-with-stand-ins.sh
// sets "local stand-in services, models with random weights"): shown after
// the window's title and logged, so nobody takes the stand-ins' noise for
// the real thing. Plain text of one line, at most 120 bytes; anything else is
// not shown.
std::optional<std::string> services_note() {
  const char* v = std::getenv("VELMORA_SERVICES_NOTE");
  if (v == nullptr) return std::nullopt;
  const std::string_view note(v);
  if (note.empty() || note.size() > 120 || !common::is_valid_utf8(note)) return std::nullopt;
  for (unsigned char c : note) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(note);
}

// The application handle of the desktop window.
class WindowAppHandle final : public velmora::app::AppHandle {
 public:
  explicit WindowAppHandle(std::shared_ptr<platform::shell::WindowHandle> window) : window_(std::move(window)) {}
  void emit(std::string_view event, const Json& payload) override { window_->emit(event, payload); }
  common::Result<void> open_devtools(std::string_view label) override { return window_->open_devtools(label); }

 private:
  std::shared_ptr<platform::shell::WindowHandle> window_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::app;
  using namespace std::chrono_literals;
  static const platform::shell::AssetTable assets({velmora_ui_assets, velmora_ui_assets_count});
  auto context = generate_context_on_thread(assets);
  if (!context) stop(context.error().message);
  platform::shell::HandOverOptions hand_over{
      .application_id = context->config.identifier,
      .url_scheme = context->config.plugins["deep-link"]["desktop"]["schemes"][0].get<std::string>()};

  // The window runs on this session bus: hand the launch over and end. This
  // needs no display and writes no log, and the data stays the window's.
  auto handed = platform::shell::hand_over(hand_over, argc, argv);
  if (!handed) stop(handed.error().message);
  if (*handed) return 0;

  // One window per data folder. A holder that is still starting gets a few
  // seconds to take its name on the bus; one on another display or bus is
  // out of reach, and this launch says so instead of opening a second window.
  const auto lock_path = InstanceLock::default_path();
  auto window_lock = InstanceLock::try_acquire(lock_path);
  if (!window_lock) stop(window_lock.error().message);
  if (!*window_lock) {
    hand_over.wait = 5s;
    handed = platform::shell::hand_over(hand_over, argc, argv);
    if (!handed) stop(handed.error().message);
    if (*handed) return 0;
    const std::string text = not_reachable_text(lock_path, InstanceLock::holder(lock_path));
    std::fprintf(stderr, "%s\n", text.c_str());
    return kNotReachableStatus;
  }
  // No window here waits for an address this launch carries: say so, and
  // where such a window may be, before opening one.
  const bool with_address = carries_address(hand_over.url_scheme, argc, argv);
  if (with_address) {
    const std::string text = no_window_text(lock_path, hand_over.url_scheme, std::nullopt);
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  auto logging = common::log::install();
  if (!logging) stop(logging.error().message);
  platform::log::route_glib_log();  // WebKitGTK, GTK and libsecret speak through GLib
  if (with_address) {
    common::log::warn("velmora_lib", "launched with an address while no window ran on this data folder",
                      {common::log::field("data_folder", lock_path.parent_path().parent_path())});
  }

  auto model_sizes = tools::tessel::model_sizes_from_environment();
  if (!model_sizes) stop(model_sizes.error().message);
  auto created = compose::Application::create();
  if (!created) stop(created.error().message);
  std::unique_ptr<compose::Application> app = std::move(*created);
  app->state().test_model_sizes = std::move(*model_sizes);

  const WindowConfig& main_window = context->config.windows.front();
  platform::shell::ShellOptions options;
  options.application_id = context->config.identifier;
  options.url_scheme = hand_over.url_scheme;
  options.content_security_policy = context->config.content_security_policy.value_or("");
  options.storage_origins = storage_origins_from_environment();
  options.window = {.label = main_window.label,
                    .title = main_window.title,
                    .width = main_window.width,
                    .height = main_window.height,
                    .min_width = main_window.min_width,
                    .min_height = main_window.min_height};
  if (auto note = services_note()) {
    options.window.title += " - " + *note;
    common::log::warn("velmora_lib", "services", {common::log::field("note", *note)});
  }
  if (context->default_window_icon != nullptr) {
    options.window.icon_rgba.assign(context->default_window_icon->begin(), context->default_window_icon->end());
    options.window.icon_size = kWindowIconSize;
  }
  options.app_name = context->package.name;
  options.app_version = context->package.version.text();
  options.app_identifier = context->config.identifier;
  options.assets = context->assets;
  options.authority = &context->authority;

  // WAV and MP3 files are served below the home folder and the registered
  // storage folders (drives), which are read at each request.
  std::weak_ptr<DriveManagerLock> drives = app->state().drives;
  options.scope = platform::shell::AssetScope(context->config.asset_scope,
                                              {.home = common::paths::home_dir().value_or(common::paths::data_dir()),
                                               .documents = common::paths::documents_dir(),
                                               .extra_roots = [drives]() {
                                                 std::vector<std::filesystem::path> roots;
                                                 if (auto d = drives.lock()) {
                                                   std::shared_lock lock(d->lock);
                                                   for (const auto& drive : d->manager.drives())
                                                     roots.push_back(drive.path);
                                                 }
                                                 return roots;
                                               }});

  std::shared_ptr<AppHandle> handle;
  options.on_ready = [&](std::shared_ptr<platform::shell::WindowHandle> window) {
    handle = std::make_shared<WindowAppHandle>(std::move(window));
    app->setup(handle);
  };
  options.on_command = [&](platform::shell::CommandCall call) {
    Call c{
        .name = std::move(call.name), .args = std::move(call.args), .reply = [reply = std::move(call.reply)](Reply r) {
          if (r) {
            reply(std::move(*r));
          } else {
            reply(std::unexpected(std::move(r.error())));
          }
        }};
    return app->router().invoke(std::move(c), handle);
  };

  // The updater plug-in: its endpoint and key are settings (no built-in
  // address or key); checks and downloads run on the blocking pool.
  auto updater = std::make_shared<platform::updater::Updater>(
      platform::updater::UpdaterOptions::from_environment(context->package.version.text()));
  platform::updater::UpdaterPlugin updater_plugin(
      updater, [&app](std::function<void()> task) { (void)app->runtime().spawn_blocking(std::move(task)); });
  options.plugin_modules["updater"] = [&updater_plugin](platform::shell::CommandCall call) {
    updater_plugin.handle(std::move(call));
  };
  // What an interrupted install left goes now, off the main thread.
  (void)app->runtime().spawn_blocking([updater] { updater->clean_leftovers(); });
  // After an install the restart starts the new version through `current`.
  options.restart_executable = [updater] { return updater->restart_executable(); };

  auto shell = platform::shell::make_desktop_shell();
  auto status = shell->run(std::move(options), argc, argv);
  if (!status && with_address) stop(no_window_text(lock_path, hand_over.url_scheme, status.error().message));
  if (!status) stop("error while running velmora application: " + status.error().message);
  return *status;
}
