/*
 * Brings the application up and takes it down again. Application::create builds the AppState
 * first, then the runtime, then the router that refers to both, and installs the commands last;
 * setup then needs the window's handle and starts the download progress relay on the runtime. The
 * destructor ends the background work before the members go away. Start-up errors travel back as
 * Results, while stop() is the direct way out of the process.
 */
#include "lib/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "commands/warmup/download_progress.h"
#include "commands/warmup/warmup_commands.h"
#include "common/log.h"
#include "common/paths.h"
#include "ovri/models/embedded_manifest.h"
#include "common/utf8.h"

namespace velmora::app {

namespace {
constexpr std::string_view kTarget = "velmora_lib";
constexpr std::string_view kApiTarget = "velmora_lib::api_client";
constexpr std::string_view kDefaultApiBase = "https://api.tarnic.com";

std::string api_base_url() {
  // The web API's base address is a setting, so tests can point it at a local server.
  const char* v = std::getenv("VELMORA_API_BASE_URL");
  // An empty variable counts as unset, so the default address applies.
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(kDefaultApiBase);
}


std::string uv_path() {
  // A value that is not valid UTF-8 is passed over, and the search goes on with the fixed places.
  if (const char* v = std::getenv("PROTEUSV_PATH"); v != nullptr && common::is_valid_utf8(v)) return v;
  for (const char* candidate : {"/opt/homebrew/bin/uv", "/usr/local/bin/uv"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return "uv";
}

// Tries the relative folders first, which depend on the directory the program was started in, then
// a Resources folder beside the executable's own: /opt/v/bin/app looks at /opt/v/Resources. The
// last return is a fallback that has not been found to exist.
std::filesystem::path model_tools_dir() {
  namespace fs = std::filesystem;
  // Passing ec makes the filesystem calls report errors here instead of throwing, so an unreadable
  // place just moves the search on.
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

void stop(std::string_view message) {
  // The view need not end in a null, so its length is passed along with the pointer.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no destructors and no atexit handlers, so nothing half-built is torn down; open
  // files are not sure to be flushed either.
  std::_Exit(1);
}

common::Result<std::shared_ptr<AppState>> build_api_client() {
  auto state = std::make_shared<AppState>();
  const auto data = common::paths::data_dir();
  state->api_client.base_url = api_base_url();
  state->models_dir = data / "ovri/ai/models";
  // The registry uses the same address as the API, so the setting moves both.
  state->registry_base_url = state->api_client.base_url;
  auto manifest = ovri::models::load_embedded_manifest();  // errors carry the stop texts
  if (!manifest) return common::fail(manifest.error());
  state->manifest = std::move(*manifest);
  // Like a manifest that does not load, a key error ends the build; the caller gets no partly
  // filled state.
  if (auto key = state->key_provider.load_from_environment(); !key) return common::fail(key.error());
  state->uv_path = uv_path();
  state->proteus_dir = data / "ovri/ai/proteus";
  state->python_version = "3.11";
  state->model_tools_dir = model_tools_dir();
  common::log::info(kApiTarget, "API client initialized",
                    {common::log::field("base_url", state->api_client.base_url)});
  return state;
}

common::Result<std::unique_ptr<Application>> Application::create() {
  common::log::info(kTarget, "velmora-app starting (file-log enabled)",
                    {common::log::field("log_dir", common::paths::log_dir().string())});
  common::log::info(kTarget, "setting up app state");
  auto app_state = build_api_client();
  if (!app_state) return common::fail(app_state.error());
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Application> app(new Application());
  app->state_.app_state = std::move(*app_state);
  app->runtime_ = std::make_unique<common::Runtime>();
  // The router keeps references to state_ and the runtime; both stay valid because the Application
  // lives on the heap and is handed on by pointer.
  app->router_ = std::make_unique<Router>(app->state_, *app->runtime_);
  install_commands(*app->router_);
  return app;
}

Application::~Application() {
  // The progress relay ends when its channel closes; then finish running
  // tasks before the router and the state they use go away.
  commands::warmup::stop_warmups();
  if (state_.app_state) state_.app_state->download_manager->progress().close();
  runtime_.reset();
}

void Application::setup(std::shared_ptr<AppHandle> app) {
  // The handle is not moved here, because the relay below still needs it.
  state_.app_state->api_client.app_handle.set(app);
  // Download progress reaches the window as "quib:download-progress" events.
  auto manager = state_.app_state->download_manager;
  auto receiver = manager->subscribe_download_progress();
  runtime_->spawn([receiver = std::move(receiver), app = std::move(app), manager]() mutable {
    commands::warmup::forward_download_progress(std::move(receiver), std::move(app), std::move(manager));
  });
}

}  // namespace velmora::app
