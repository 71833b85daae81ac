#include "compose/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api_client/request.h"
#include "commands/warmup/download_progress.h"
#include "commands/warmup/warmup_commands.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "compose/command_table.h"
#include "ovri/models/embedded_manifest.h"
#include "ovri/models/model_download.h"

namespace velmora::app::compose {

namespace {
constexpr std::string_view kTarget = "velmora_lib";
constexpr std::string_view kApiTarget = "velmora_lib::api_client";
// The web services' addresses are settings with no built-in value: unset,
// nothing is sent and the commands that need a service name the setting.
std::optional<std::string> setting(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string uv_path() {
  if (const char* v = std::getenv("PROTEUSV_PATH"); v != nullptr && common::is_valid_utf8(v)) return v;
  for (const char* candidate : {"/opt/homebrew/bin/uv", "/usr/local/bin/uv"}) {
    // An entry of any kind counts; a status that cannot be read (no permission
    // on a parent folder) counts as none and never throws.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "uv";
}

std::filesystem::path model_tools_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* rel : {"../../../tools/model-tools", "tools/model-tools"}) {
    if (fs::exists(rel, ec)) return rel;
  }
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto resources = fs::weakly_canonical(exe.parent_path() / "../Resources", ec);
    if (!ec && fs::exists(resources, ec)) return resources;
  }
  return "tools/model-tools";
}
}  // namespace

common::Result<std::shared_ptr<AppState>> build_api_client() {
  auto state = std::make_shared<AppState>();
  const auto data = common::paths::data_dir();
  state->api_client.base_url = setting(api_client::kApiBaseUrlSetting).value_or("");
  state->models_dir = data / "ovri/ai/models";
  if (!state->api_client.base_url.empty()) state->registry_base_url = state->api_client.base_url;
  auto manifest = ovri::models::load_embedded_manifest();  // errors carry the stop texts
  if (!manifest) return common::fail(manifest.error());
  state->manifest = std::move(*manifest);
  if (auto host = setting(ovri::models::kModelBaseUrlSetting)) state->manifest.base_url = *host;
  if (auto key = state->key_provider.load_from_environment(); !key) return common::fail(key.error());
  state->uv_path = uv_path();
  state->proteus_dir = data / "ovri/ai/proteus";
  state->python_version = "3.11";
  state->model_tools_dir = model_tools_dir();
  common::log::info(kApiTarget, "API client initialized", {common::log::field("base_url", state->api_client.base_url)});
  return state;
}

common::Result<std::unique_ptr<Application>> Application::create(common::RuntimeOptions runtime) {
  common::log::info(kTarget, "velmora-app starting (file-log enabled)",
                    {common::log::field("log_dir", common::paths::log_dir().string())});
  common::log::info(kTarget, "setting up app state");
  auto app_state = build_api_client();
  if (!app_state) return common::fail(app_state.error());
  std::unique_ptr<Application> app(new Application());
  app->state_.app_state = std::move(*app_state);
  app->runtime_ = std::make_unique<common::Runtime>(runtime);
  app->router_ = std::make_unique<Router>(app->state_, *app->runtime_);
  install_commands(*app->router_);
  return app;
}

Application::~Application() {
  // The progress relay ends when its channel closes; then finish running
  // tasks before the router and the state they use go away.
  commands::warmup::stop_warmups(*state_.warmup);
  if (state_.app_state) state_.app_state->download_manager->progress().close();
  if (relay_.joinable()) relay_.join();
  runtime_.reset();
}

void Application::setup(std::shared_ptr<AppHandle> app) {
  state_.app_state->api_client.app_handle.set(app);
  if (relay_.joinable()) return;  // one relay per process
  // Download progress reaches the window as "quib:download-progress" events.
  auto manager = state_.app_state->download_manager;
  auto receiver = manager->subscribe_download_progress();
  relay_ = std::thread([receiver = std::move(receiver), app = std::move(app), manager]() mutable {
    commands::warmup::forward_download_progress(std::move(receiver), std::move(app), std::move(manager));
  });
}

}  // namespace velmora::app::compose
