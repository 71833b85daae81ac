#pragma once
// The application's spine without its window: the initial state, the managed
// objects, the runtime and the router. The desktop program and the headless
// `velmora-invoke` build the same thing through `Application`.

#include <memory>
#include <thread>

#include "common/result.h"
#include "common/runtime.h"
#include "lib/router.h"
#include "state/app_state.h"

namespace velmora::app::compose {

// Builds the initial AppState: every member in its declared order, the slots
// and the store empty. Fails only on what stops start-up.
common::Result<std::shared_ptr<AppState>> build_api_client();

class Application {
 public:
  // Builds the state (logging must already be installed), places the managed
  // objects and installs the router. Tests may shrink the runtime.
  static common::Result<std::unique_ptr<Application>> create(common::RuntimeOptions runtime = {});
  ~Application();

  Managed& state() { return state_; }
  Router& router() { return *router_; }
  common::Runtime& runtime() { return *runtime_; }

  // The setup step: stores the application handle into the service client and
  // starts what needs it: the download progress relay, on a thread of its own
  // (it waits on its channel for the life of the process).
  void setup(std::shared_ptr<AppHandle> app);

 private:
  Application() = default;
  Managed state_;
  std::unique_ptr<common::Runtime> runtime_;
  std::unique_ptr<Router> router_;
  std::thread relay_;
};

}  // namespace velmora::app::compose
