/*
 * Registers the commands that list transfer models, name the output folder and run the three
 * timbre transfers. The handlers are thin: apart from the output folder command, they take the
 * lookup roots afresh from the process, call the matching tool and let envelope_from turn a value,
 * an error result or an exception into the reply. Nothing is kept here between calls; a transfer
 * works from its arguments and the context alone.
 */
#include "commands/tool_commands/transfer_commands.h"

#include <exception>
#include <optional>
#include <string>

#include "commands/tool_commands/tool_envelope.h"
#include "common/utf8.h"
#include "tools/ddsp/ddsp_models.h"
#include "tools/ddsp/ddsp_transfer.h"
#include "tools/mimik/mimik_transfer.h"
#include "tools/mimik/rave_models.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/progress/stems_progress.h"
#include "tools/rvc/rvc_models.h"
#include "tools/rvc/rvc_transfer.h"
#include "tools/transfer/transfer_paths.h"

namespace velmora::app::commands::tool_commands {

namespace {

namespace transfer = tools::transfer;
using tools::script::LookupRoots;

}  // namespace

void register_transfer_commands(Router& router) {
  router.add("list_rave_models", Run::Blocking, {}, [](Context&) -> Reply {
    return envelope_from([]() -> common::Result<Json> {
      // This listing answers a result, so its error is passed on by hand. The lambda names its
      // return type because its two returns differ: a failure and a JSON value.
      auto models = tools::mimik::list_rave_model_files(transfer::find_rave_models_dir(LookupRoots::of_process()));
      if (!models) return common::fail(models.error());
      return common::json::write_value(*models);
    });
  });
  router.add("list_rvc_models", Run::Blocking, {}, [](Context&) -> Reply {
    return envelope_from([]() -> common::Result<Json> {
      // The list goes straight to the writer with no error branch in between; an exception out of
      // the search still reaches the caller as "Task failed: ...".
      return common::json::write_value(
          tools::rvc::list_rvc_models(transfer::find_rave_models_dir(LookupRoots::of_process())));
    });
  });
  router.add("list_ddsp_models", Run::Blocking, {}, [](Context&) -> Reply {
    return envelope_from([]() -> common::Result<Json> {
      return common::json::write_value(
          tools::ddsp::list_ddsp_models(transfer::find_rave_models_dir(LookupRoots::of_process())));
    });
  });
  // The reply is bare text, so a caller must not look for "success" in it.
  router.add("get_mimik_output_dir", Run::Task, {},
             [](Context&) -> Reply { return Json(common::lossy_utf8(tools::mimik_output_dir().string())); });

  // Names and parameters pair up by position: "sourcePath" fills source and "modelName" fills
  // model, so both lists must change together.
  router.add<std::string, std::string>(
      "local_mimik_transfer", Run::Blocking, {"sourcePath", "modelName"},
      [](Context& ctx, std::string source, std::string model) -> Reply {
        // Capturing by reference works because envelope_from runs the lambda before it returns. An
        // error result with the message "no model" becomes {"success": false, "data": null,
        // "error": "no model"}.
        return envelope_from([&] {
          return tools::mimik::mimik_transfer(
              LookupRoots::of_process(),
              {.source_path = source, .model_name = model, .drive_deadline = drive_deadline(ctx.state)});
        });
      });
  router.add<std::string, std::string>(
      "local_rvc_transfer", Run::Blocking, {"sourcePath", "modelName"},
      [](Context& ctx, std::string source, std::string model) -> Reply {
        return envelope_from([&] {
          return tools::rvc::rvc_transfer(
              LookupRoots::of_process(),
              {.source_path = source, .model_name = model, .drive_deadline = drive_deadline(ctx.state)},
              tools::progress::window_progress(ctx.app));
        });
      });
  router.add<std::string, std::string, std::optional<std::string>, std::optional<tools::ddsp::PreSteps>>(
      "local_ddsp_transfer", Run::Blocking, {"sourcePath", "modelName", "pipeline", "preSteps"},
      [](Context& ctx, std::string source, std::string model, std::optional<std::string> pipeline,
         std::optional<tools::ddsp::PreSteps> pre_steps) -> Reply {
        // The work runs once per call, so the two optional arguments can be moved out of the
        // captures. Left out by the caller, they travel on as empty optionals; no default is
        // chosen here.
        return envelope_from([&] {
          return tools::ddsp::ddsp_transfer(LookupRoots::of_process(),
                                            {.source_path = source,
                                             .model_name = model,
                                             .pipeline = std::move(pipeline),
                                             .pre_steps = std::move(pre_steps),
                                             .drive_deadline = drive_deadline(ctx.state)},
                                            tools::progress::window_progress(ctx.app));
        });
      });
}

}  // namespace velmora::app::commands::tool_commands
