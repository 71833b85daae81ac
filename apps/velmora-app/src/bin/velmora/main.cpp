// velmora: the desktop program. Installs logging, builds the application's
// state and router, builds the generated context on its own thread, and runs
// the window's event loop on the main thread until the application quits.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "common/openmp_wait.h"
#include "common/paths.h"
#include "lib/app_context.h"
#include "lib/app_handle.h"
#include "lib/router.h"
#include "lib/startup.h"
#include "lib/storage_origins.h"
#include "lib/window_icon.h"
#include "platform/log/glib_log.h"
#include "platform/shell/desktop_shell.h"
#include "platform/updater/updater_plugin.h"

extern const platform::shell::AssetEntry velmora_ui_assets[];
extern const std::size_t velmora_ui_assets_count;

namespace {

using velmora::app::Json;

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
  common::openmp_wait::settle(argv);

  auto logging = common::log::install();
  if (!logging) stop(logging.error().message);
  platform::log::route_glib_log();  // WebKitGTK, GTK and libsecret speak through GLib

  auto created = Application::create();
  if (!created) stop(created.error().message);
  std::unique_ptr<Application> app = std::move(*created);

  static const platform::shell::AssetTable assets({velmora_ui_assets, velmora_ui_assets_count});
  auto context = generate_context_on_thread(assets);
  if (!context) stop(context.error().message);

  const WindowConfig& main_window = context->config.windows.front();
  platform::shell::ShellOptions options;
  options.application_id = context->config.identifier;
  options.url_scheme = context->config.plugins["deep-link"]["desktop"]["schemes"][0].get<std::string>();
  options.content_security_policy = context->config.content_security_policy.value_or("");
  options.storage_origins = storage_origins_from_environment();
  options.window = {.label = main_window.label,
                    .title = main_window.title,
                    .width = main_window.width,
                    .height = main_window.height,
                    .min_width = main_window.min_width,
                    .min_height = main_window.min_height};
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
  if (!status) stop("error while running velmora application: " + status.error().message);
  return *status;
}
