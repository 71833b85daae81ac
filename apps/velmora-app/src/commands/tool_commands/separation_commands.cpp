/*
 * Handles cancelling a separation run and reports fixed inference defaults, and also registers the
 * separation command itself. Cancelling only sets a flag in the shared registry and announces it;
 * nothing here waits for the run to stop.
 */
#include "commands/tool_commands/separation_commands.h"

#include "commands/tool_commands/tessel_separate.h"

#include "common/log.h"
#include "tools/progress/stems_progress.h"

namespace velmora::app::commands::tool_commands {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::tools";
}  // namespace

void local_tessel_cancel(CancelRegistry& registry, AppHandle& app, const std::string& run_id) {
  // The registry's lock is held only while the flag is set; the event and
  // the log come after.
  if (!registry.cancel(run_id)) {
    // An unknown run id is no error: it is logged at debug level and no progress event is sent.
    common::log::debug(kTarget, "Tessel cancel: no active run for id", {common::log::field("run_id", run_id)});
    return;
  }
  tools::progress::emit_stems_progress(app, "cancelling", 0);
  common::log::info(kTarget, "Tessel cancellation acknowledged", {common::log::field("run_id", run_id)});
}

Json tessel_inference_defaults() {
  Json reply = Json::object();
  reply["precision"] = "auto";
  reply["chunkSize"] = 588800;
  reply["numOverlap"] = 2;
  return reply;
}

void register_separation_commands(Router& router) {
  router.add<std::string>("local_tessel_cancel", Run::Task, {"runId"}, [](Context& ctx, std::string run_id) -> Reply {
    // Without an app handle the cancel is skipped entirely, flag included. The reply is null in
    // all cases, so callers cannot tell whether a run was found.
    if (ctx.app) local_tessel_cancel(*ctx.state.cancel, *ctx.app, run_id);
    return Json(nullptr);
  });
  router.add<std::string>("tessel_inference_defaults", Run::Sync, {"tier"},
                          [](Context&, std::string) -> Reply { return tessel_inference_defaults(); });
  register_tessel_separate(router);
}

}  // namespace velmora::app::commands::tool_commands
