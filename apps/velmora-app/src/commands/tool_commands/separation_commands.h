#pragma once
// The separation commands that need no run of their own:
// - `local_tessel_cancel` {runId}: raises the run's cancel flag; when a run
//   has that id, the window gets "stems-progress" {stage: "cancelling",
//   percent: 0}. Replies null in every case. Only the in-process engines
//   watch the flag; scripts run to their end (no time-out, nothing killed).
// - `tessel_inference_defaults` {tier}: {"precision": "auto", "chunkSize":
//   588800, "numOverlap": 2} for any tier text.

#include <string>

#include "lib/router.h"

namespace velmora::app::commands::tool_commands {

void local_tessel_cancel(CancelRegistry& registry, AppHandle& app, const std::string& run_id);
Json tessel_inference_defaults();

void register_separation_commands(Router& router);

}  // namespace velmora::app::commands::tool_commands
