// platform_updater_probe: the real desktop shell with the updater plug-in,
// running from a per-user install, and a page that checks for an update,
// installs it and restarts. Reports go to standard output as JSON lines,
//   {"report": NAME, "data": VALUE}
// and the restarted program (the new version's bin/velmora) writes its own.
// The update settings come from the environment as in the application
// (VELMORA_UPDATE_ENDPOINT, VELMORA_UPDATER_PUBKEY, VELMORA_HTTP_CA_FILE,
// XDG_DATA_HOME). A page that never finishes ends the probe after 90 s.

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "platform/shell/desktop_shell.h"
#include "platform/updater/updater_plugin.h"

extern const platform::shell::AssetEntry updater_probe_assets[];
extern const std::size_t updater_probe_assets_count;

namespace {

using common::Json;
using namespace platform::shell;

void report(const std::string& name, const Json& data) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::string line = Json{{"report", name}, {"data", data}}.dump();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  static AssetTable assets({updater_probe_assets, updater_probe_assets_count});
  static const CommandAuthority authority = [] {
    auto a = resolve_authority(builtin_modules(), {"core:default", "process:default", "updater:default"}, "main");
    return a ? *a : CommandAuthority{};
  }();

  auto updater =
      std::make_shared<platform::updater::Updater>(platform::updater::UpdaterOptions::from_environment("0.4.2"));
  platform::updater::UpdaterPlugin plugin(updater,
                                          [](std::function<void()> task) { std::thread(std::move(task)).detach(); });

  ShellOptions options;
  options.application_id = "com.tarnic.velmora.updaterprobe";
  options.content_security_policy = "default-src 'self'; script-src 'self'";
  options.window.title = "Velmora";
  options.app_name = "Velmora";
  options.app_version = "0.4.2";
  options.app_identifier = "com.tarnic.velmora";
  options.assets = &assets;
  options.authority = &authority;
  options.plugin_modules["updater"] = [&plugin](CommandCall call) { plugin.handle(std::move(call)); };
  options.restart_executable = [updater] { return updater->restart_executable(); };
  options.on_ready = [](std::shared_ptr<WindowHandle>) {
    report("window", nullptr);
    g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
          report("timeout", nullptr);
          g_application_quit(g_application_get_default());
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  options.on_command = [](CommandCall call) {
    if (call.name != "probe_report") return false;
    report(call.args.value("name", ""), call.args.contains("data") ? call.args["data"] : Json());
    call.reply(Json(nullptr));
    return true;
  };

  auto status = make_desktop_shell()->run(std::move(options), argc, argv);
  if (!status) {
    std::fprintf(stderr, "probe: %s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
