#pragma once
// The model warm-up: ovri_ai_warmup starts one background task per Tessel
// tier that fills the model cache, reporting "ovri-ai:warmup" events;
// ovri_ai_warmup_status reads the three statuses.

#include <chrono>
#include <functional>
#include <memory>

#include "lib/router.h"

namespace velmora::app::commands::warmup {

inline constexpr std::string_view kWarmupEvent = "ovri-ai:warmup";

struct WarmupDeps {
  std::shared_ptr<AppState> state;
  std::shared_ptr<WarmupState> warmup;
  std::shared_ptr<AppHandle> app;
  // The pause between two checks of the store (500 ms); tests pass a fake clock.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Called when the application shuts down: tasks still waiting for the store
// stop waiting and end without further events.
void stop_warmups();

void warm_up_tessel_lite(const WarmupDeps& deps);
void warm_up_tessel_core(const WarmupDeps& deps);

// Marks the runtime skipped and starts both tasks on the runtime.
Reply ovri_ai_warmup(const WarmupDeps& deps, common::Runtime& runtime);
Json warmup_status(const WarmupState& warmup);

void register_warmup_commands(Router& router);

}  // namespace velmora::app::commands::warmup
