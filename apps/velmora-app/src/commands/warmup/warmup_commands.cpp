#include "commands/warmup/warmup_commands.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api_client/store_token_source.h"
#include "commands/warmup/model_cache.h"
#include "common/log.h"
#include "ovri/models/registry.h"

namespace velmora::app::commands::warmup {

namespace {

constexpr std::string_view kTarget = "velmora_lib::commands::warmup";
constexpr int kStoreChecks = 60;
constexpr std::chrono::milliseconds kStorePause{500};
using common::log::field;

std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
bool g_stopping = false;

bool stopping() {
  std::lock_guard lock(g_stop_mutex);
  return g_stopping;
}

// One pause between two store checks; false once the application is shutting down.
bool pause(const WarmupDeps& deps) {
  if (deps.sleep) {
    deps.sleep(kStorePause);
  } else {
    std::unique_lock lock(g_stop_mutex);
    g_stop_cv.wait_for(lock, kStorePause, [] { return g_stopping; });
  }
  return !stopping();
}

void set_and_emit(const WarmupDeps& deps, WarmupCell& cell, std::string_view task, WarmupStatus status,
                  const std::string& message, unsigned percent) {
  cell.set(status);
  if (!deps.app) return;
  Json payload = Json::object();
  payload["task"] = task;
  payload["status"] = to_string(status);
  payload["message"] = message;
  payload["percent"] = percent;
  deps.app->emit(kWarmupEvent, payload);
}

struct Tier {
  std::string_view task;
  std::string_view tier;
  const char* caching;
  const char* ready;
  const char* hit_log;
  const char* cached_log;
  const char* failed_log;
};
constexpr Tier kLite{"model-tessel-lite",
                     "lite",
                     "Caching Tessel Lite model...",
                     "Tessel Lite ready",
                     "Tessel Lite model cached (cache hit)",
                     "Tessel Lite model cached",
                     "Tessel Lite model cache failed"};
constexpr Tier kCore{"model-tessel-core",
                     "core",
                     "Caching Tessel Core model...",
                     "Tessel Core ready",
                     "Tessel Core model cached (cache hit)",
                     "Tessel Core model cached",
                     "Tessel Core model cache failed"};

void cache_tier(const WarmupDeps& deps, WarmupCell& cell, const Tier& t) {
  set_and_emit(deps, cell, t.task, WarmupStatus::InProgress, t.caching, 10);
  if (ovri::models::find_cached_model(deps.state->manifest, deps.state->models_dir, t.tier)) {
    common::log::info(kTarget, t.hit_log);
    set_and_emit(deps, cell, t.task, WarmupStatus::Ready, t.ready, 100);
    return;
  }
  auto cached = cache_model(*deps.state, "tessel", t.tier, "vavu");
  if (cached) {
    common::log::info(kTarget, t.cached_log);
    set_and_emit(deps, cell, t.task, WarmupStatus::Ready, t.ready, 100);
  } else {
    common::log::warn(kTarget, t.failed_log, {field("error", cached.error().message)});
    set_and_emit(deps, cell, t.task, WarmupStatus::Failed, "Cache failed: " + cached.error().message, 0);
  }
}

}  // namespace

void stop_warmups() {
  {
    std::lock_guard lock(g_stop_mutex);
    g_stopping = true;
  }
  g_stop_cv.notify_all();
}

void warm_up_tessel_lite(const WarmupDeps& deps) {
  for (int check = 0; check < kStoreChecks; ++check) {
    if (deps.state->store_ready()) break;
    if (!pause(deps)) return;
  }
  cache_tier(deps, deps.warmup->tessel_lite, kLite);
}

void warm_up_tessel_core(const WarmupDeps& deps) {
  int failed = 0;
  while (!deps.state->store_ready()) {
    if (++failed > kStoreChecks) {
      common::log::info(kTarget, "Shelter not ready after 30s — skipping core model warmup");
      set_and_emit(deps, deps.warmup->tessel_core, kCore.task, WarmupStatus::Skipped, "Waiting for auth...", 0);
      return;
    }
    if (!pause(deps)) return;
  }
  auto token = api_client::read_access_token(*deps.state);
  if (!token || !*token) {
    common::log::info(kTarget, "No auth token — skipping core model warmup");
    set_and_emit(deps, deps.warmup->tessel_core, kCore.task, WarmupStatus::Skipped, "Not authenticated", 0);
    return;
  }
  cache_tier(deps, deps.warmup->tessel_core, kCore);
}

Reply ovri_ai_warmup(const WarmupDeps& deps, common::Runtime& runtime) {
  common::log::info(kTarget, "Starting ovri-ai warmup");
  deps.warmup->proteus_runtime.set(WarmupStatus::Skipped);
  runtime.spawn([deps] { warm_up_tessel_lite(deps); });
  runtime.spawn([deps] { warm_up_tessel_core(deps); });
  return Json(nullptr);
}

Json warmup_status(const WarmupState& warmup) {
  Json out = Json::object();
  out["proteusRuntime"] = to_string(warmup.proteus_runtime.get());
  out["modelTesselLite"] = to_string(warmup.tessel_lite.get());
  out["modelTesselCore"] = to_string(warmup.tessel_core.get());
  return out;
}

void register_warmup_commands(Router& router) {
  router.add("ovri_ai_warmup", Run::Task, {}, [](Context& ctx) {
    return ovri_ai_warmup(WarmupDeps{ctx.state.app_state, ctx.state.warmup, ctx.app, {}}, ctx.runtime);
  });
  router.add("ovri_ai_warmup_status", Run::Sync, {},
             [](Context& ctx) -> Reply { return warmup_status(*ctx.state.warmup); });
}

}  // namespace velmora::app::commands::warmup
