/*
 * Warms the model cache in the background for the lite and core tiers. Each warm-up first waits
 * for the store with timers, then runs its cache step through deps.blocking, where cache_tier
 * looks for a cached model and downloads one if there is none. Progress goes into the tier's cell
 * in WarmupState and out as events, and the status command reads the same cells. The stopping flag
 * is tested before and after the waits, so a shutdown ends the chain quietly. Callbacks hold
 * copies of the deps, whose shared pointers keep the state alive between steps.
 */
#include "commands/warmup/warmup_commands.h"

#include <fmt/format.h>

#include <atomic>

#include "api_client/store_token_source.h"
#include "commands/warmup/model_cache.h"
#include "common/log.h"
#include "ovri/models/registry.h"
#include "tools/separation_run/tiers.h"

namespace velmora::app::commands::warmup {

namespace {

constexpr std::string_view kTarget = "velmora_lib::commands::warmup";
// 60 pauses of 500 ms make the 30 s named in the core tier's log text; change them together.
constexpr int kStoreChecks = 60;
constexpr std::chrono::milliseconds kStorePause{500};
using common::log::field;

bool stopping(const WarmupDeps& deps) { return deps.warmup->stopping.load(); }

void set_and_emit(const WarmupDeps& deps, WarmupCell& cell, std::string_view task, WarmupStatus status,
                  const std::string& message, unsigned percent) {
  // The cell is set before the event goes out, so a listener that asks for the status at once sees
  // the new value. Without an app the cell is still updated.
  cell.set(status);
  if (!deps.app) return;
  Json payload = Json::object();
  payload["task"] = task;
  payload["status"] = to_string(status);
  payload["message"] = message;
  payload["percent"] = percent;
  deps.app->emit(kWarmupEvent, payload);
}

namespace run = tools::separation_run;

// The warm-up's task name of a tier: "model-tessel-lite".
std::string task_of(const run::Tier& tier) { return fmt::format("model-{}", tier.folder_word); }

// Both tiers warm up; the table is checked when this compiles.
constexpr const run::Tier& kLite = *run::find_tier("lite");
constexpr const run::Tier& kCore = *run::find_tier("core");

// Reports 10 percent at the start, then 100 with Ready or 0 with Failed. Both a cache hit and a
// finished download end in the same Ready event.
void cache_tier(const WarmupDeps& deps, WarmupCell& cell, const run::Tier& t) {
  const std::string task = task_of(t);
  const std::string ready = fmt::format("{} ready", t.display_name);
  set_and_emit(deps, cell, task, WarmupStatus::InProgress, fmt::format("Caching {} model...", t.display_name), 10);
  const auto hit = ovri::models::find_cached_model(deps.state->manifest, deps.state->models_dir, t.id,
                                                   &deps.state->key_provider, &deps.warmup->stopping);
  if (hit.model) {
    common::log::info(kTarget, fmt::format("{} model cached (cache hit)", t.display_name));
    set_and_emit(deps, cell, task, WarmupStatus::Ready, ready, 100);
    return;
  }
  // The lookup takes the stop flag as well, so a miss may only mean that it was cut short. No
  // download starts then, and the cell stays at InProgress.
  if (stopping(deps)) return;
  // A damaged cached file was removed: the download below is its one fetch again.
  auto cached = cache_model(*deps.state, "tessel", t.id, "vavu", !hit.removed, &deps.warmup->stopping);
  if (cached) {
    common::log::info(kTarget, fmt::format("{} model cached", t.display_name));
    set_and_emit(deps, cell, task, WarmupStatus::Ready, ready, 100);
  } else {
    common::log::warn(kTarget, fmt::format("{} model cache failed", t.display_name),
                      {field("error", cached.error().message)});
    set_and_emit(deps, cell, task, WarmupStatus::Failed, "Cache failed: " + cached.error().message, 0);
  }
}

// Checks the store; while it is not ready, pauses 500 ms (a timer) and checks
// again, `checks` pauses at most. Calls `then` with true as soon as a check
// finds it ready, else with the outcome of the check after the last pause.
void wait_for_store(const WarmupDeps& deps, int checks, std::function<void(const WarmupDeps&, bool)> then) {
  // Example with checks = 2: check, pause, check, pause, last check, so three checks around two
  // pauses. When the store is ready at once, the continuation runs inside this call.
  if (stopping(deps)) return;
  if (deps.state->store_ready()) return then(deps, true);
  if (checks == 0) return then(deps, false);
  deps.after(kStorePause, [deps, checks, then = std::move(then)]() mutable {
    // The last pause is settled here, because its check must report its outcome either way and not
    // start another pause.
    if (checks == 1) {
      if (!stopping(deps)) then(deps, deps.state->store_ready());
      return;
    }
    wait_for_store(deps, checks - 1, std::move(then));
  });
}

// Tests the flag twice: once before queuing, and again when the step gets its turn, since a
// shutdown may come while it waits in the queue.
void in_blocking_step(const WarmupDeps& deps, std::function<void()> step) {
  if (stopping(deps)) return;
  deps.blocking([deps, step = std::move(step)] {
    if (!stopping(deps)) step();
  });
}

}  // namespace

WarmupDeps runtime_deps(std::shared_ptr<AppState> state, std::shared_ptr<WarmupState> warmup,
                        std::shared_ptr<AppHandle> app, common::Runtime& runtime) {
  return WarmupDeps{.state = std::move(state),
                    .warmup = std::move(warmup),
                    .app = std::move(app),
                    .after = [&runtime](std::chrono::milliseconds d,
                                        std::function<void()> fn) { runtime.spawn_after(d, std::move(fn)); },
                    .blocking = [&runtime](std::function<void()> fn) { (void)runtime.spawn_blocking(std::move(fn)); }};
}

// Only raises the flag and does not wait; steps already running notice it at their own next test.
void stop_warmups(WarmupState& warmup) { warmup.stopping = true; }

void warm_up_tessel_lite(const WarmupDeps& deps) {
  // Lite goes on after the wait whether or not the store became ready.
  wait_for_store(deps, kStoreChecks, [](const WarmupDeps& d, bool) {
    in_blocking_step(d, [d] { cache_tier(d, d.warmup->tessel_lite, kLite); });
  });
}

void warm_up_tessel_core(const WarmupDeps& deps) {
  // 60 pauses, and the check after the last one decides: 61 checks in all.
  wait_for_store(deps, kStoreChecks, [](const WarmupDeps& d, bool ready) {
    if (!ready) {
      common::log::info(kTarget, "Shelter not ready after 30s — skipping core model warmup");
      set_and_emit(d, d.warmup->tessel_core, task_of(kCore), WarmupStatus::Skipped, "Waiting for auth...", 0);
      return;
    }
    // The token is read inside the blocking step, after the store wait, so it is the one held when
    // caching is about to begin.
    in_blocking_step(d, [d] {
      auto token = api_client::read_access_token(*d.state);
      // A failed read and a missing token are treated alike: the tier is skipped, not failed.
      if (!token || !*token) {
        common::log::info(kTarget, "No auth token — skipping core model warmup");
        set_and_emit(d, d.warmup->tessel_core, task_of(kCore), WarmupStatus::Skipped, "Not authenticated", 0);
        return;
      }
      cache_tier(d, d.warmup->tessel_core, kCore);
    });
  });
}

// Answers null without waiting for the downloads; their outcome shows in events and in the status
// command. The proteus cell is set directly, so it sends no event.
Reply ovri_ai_warmup(const WarmupDeps& deps) {
  common::log::info(kTarget, "Starting ovri-ai warmup");
  deps.warmup->proteus_env.set(WarmupStatus::Skipped);
  warm_up_tessel_lite(deps);
  warm_up_tessel_core(deps);
  return Json(nullptr);
}

// The three cells are read one after another, so the reply may mix moments while a warm-up is
// running.
Json warmup_status(const WarmupState& warmup) {
  Json out = Json::object();
  out["proteusRuntime"] = to_string(warmup.proteus_env.get());
  out["modelTesselLite"] = to_string(warmup.tessel_lite.get());
  out["modelTesselCore"] = to_string(warmup.tessel_core.get());
  return out;
}

void register_warmup_commands(Router& router) {
  router.add("ovri_ai_warmup", Run::Task, {}, [](Context& ctx) {
    return ovri_ai_warmup(runtime_deps(ctx.state.app_state, ctx.state.warmup, ctx.app, ctx.runtime));
  });
  router.add("ovri_ai_warmup_status", Run::Sync, {},
             [](Context& ctx) -> Reply { return warmup_status(*ctx.state.warmup); });
}

}  // namespace velmora::app::commands::warmup
