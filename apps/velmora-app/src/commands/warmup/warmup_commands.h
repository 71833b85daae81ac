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
  // Runs the continuation once the pause between two store checks (500 ms)
  // has passed: a timer that holds no thread meanwhile. Tests pass one that
  // counts the pause and goes on at once.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Runs the cache step (the integrity check's hashing, the wait for a whole
  // download) off the command workers. Tests run it in place.
  std::function<void(std::function<void()>)> blocking;
};

// The warm-up's pauses as runtime timers and its cache steps on the blocking pool.
WarmupDeps runtime_deps(std::shared_ptr<AppState> state, std::shared_ptr<WarmupState> warmup,
                        std::shared_ptr<AppHandle> app, common::Runtime& runtime);

// Called when the application that owns `warmup` shuts down: its pending
// store checks end without further events, and no cache step of its starts
// any more.
void stop_warmups(WarmupState& warmup);

// Start the two background tasks; each returns once its next step is
// scheduled (with the test deps above, once the task has ended).
void warm_up_tessel_lite(const WarmupDeps& deps);
void warm_up_tessel_core(const WarmupDeps& deps);

// Marks the proteus environment skipped and starts both tasks.
Reply ovri_ai_warmup(const WarmupDeps& deps);
Json warmup_status(const WarmupState& warmup);

void register_warmup_commands(Router& router);

}  // namespace velmora::app::commands::warmup
