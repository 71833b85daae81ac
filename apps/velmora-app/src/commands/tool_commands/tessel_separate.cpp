#include "commands/tool_commands/tessel_separate.h"

#include <chrono>
#include <exception>
#include <shared_mutex>

#include "api_client/request.h"
#include "api_client/store_token_source.h"
#include "commands/warmup/model_cache.h"
#include "common/cancelled.h"
#include "common/log.h"
#include "ovri/models/proteus_env.h"
#include "ovri/quib/music/tessel/separation.h"
#include "state/cancel_registration.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/separation_run/post_conversion.h"
#include "tools/separation_run/run_folders.h"
#include "tools/separation_run/run_index.h"
#include "tools/separation_run/run_model.h"
#include "tools/stem_audio/stem_audio.h"
#include "tools/tessel/pipeline.h"
#include "velmora/fs/store/drive_deadline.h"
#include "velmora/fs/store/drive_file.h"

namespace velmora::app::commands::tool_commands {

namespace fs = std::filesystem;

namespace {

namespace run = app::tools::separation_run;
using common::log::field;
constexpr std::string_view kTarget = "velmora_lib::commands::tools";

// The role of "/id/me": "appRole" of the top-level object when it is a
// non-empty text, else "none".
std::string role_of(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("appRole");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "none";
}

common::Result<void> check_override(AppState& state) {
  auto token = api_client::read_access_token(state);
  if (!token || !*token) return common::fail("Authentication required for engine runtime override.");
  auto reply = api_client::send_with_refresh(std::nullopt, state.api_client, "GET", "/id/me", *token);
  if (!reply) return common::fail(fmt::format("Role check failed: {}", reply.error().message));
  const std::string role = role_of(reply->body);
  if (role != "admin" && role != "superadmin") {
    return common::fail(fmt::format("Engine runtime override requires admin privileges. Current role: '{}'.", role));
  }
  return {};
}

// A cancelled run leaves its master copy, and neither its run folder nor a stem file.
common::Result<Json> cancelled(run::UnfinishedRun& unfinished) {
  common::log::info(kTarget, "Tessel separation cancelled — cleaning up");
  unfinished.abandon();
  return common::fail(std::string(ovri::quib::music::tessel::kCancelledText), std::string(common::kCancelled));
}

// Names a file of the run folder in the run's entry before it is created, so
// that only files the run made are ever cleared.
common::Result<void> named_before_written(run::UnfinishedRun& unfinished, const fs::path& file) {
  if (auto named = unfinished.will_write(file.filename().string()); !named) {
    return common::fail(fmt::format("WAV write failed: {}", named.error().message));
  }
  return {};
}

}  // namespace

common::Result<Json> tessel_separate(const SeparateDeps& deps, const TesselSeparateRequest& request) {
  AppState& state = *deps.state;
  // From its first step a run with an id can be reached by a cancel; the
  // registration goes away with this scope (only this run's own flag).
  std::optional<CancelRegistration> registration;
  registration.emplace(deps.cancel, request.run_id.value_or(""));
  const CancelFlag flag = registration->flag();

  // The source opened within the drive deadline: a song on a dead mount fails
  // here instead of holding the run, and a FIFO, a folder or a device is
  // refused before anything is created (with the engines' own text).
  const auto deadline = deps.drive_deadline;
  if (auto source = velmora::fs::store::open_on_drive(request.file_path, deadline); !source) {
    using Kind = velmora::fs::store::DriveFileError::Kind;
    switch (source.error().kind) {
      case Kind::NoAnswer:
        return common::fail(std::move(source.error().text));
      case Kind::Missing:
        return common::fail(fmt::format("Source file not found: {}", request.file_path));
      case Kind::Unreadable:
        return common::fail(fmt::format("Cannot open: {}", source.error().text));
    }
  }
  // Every request field that becomes part of a path is checked before
  // anything is created: the names nest below the roots, and the tier (part
  // of the run folder's name) is one of the known ones.
  if (auto names = run::check_song_names(request.artist, request.song_name); !names) {
    return common::fail(names.error());
  }
  if (auto tier = run::check_tier(request.tier); !tier) return common::fail(tier.error());
  const std::string run_folder_name =
      run::run_folder_name(app::tools::local_time(std::chrono::system_clock::now()), request.tier);

  run::RunRoots roots;
  {
    std::shared_lock lock(deps.drives->lock);
    roots =
        run::choose_roots(deps.drives->manager, request.masters_drive_id, request.stems_drive_id, run::fallback_root());
  }
  // The drives of the two folders answer before anything is made on them.
  for (const fs::path& root : {roots.masters, roots.stems}) {
    if (!velmora::fs::store::drive_answers(root, deadline)) {
      return common::fail(velmora::fs::store::drive_not_responding(deadline));
    }
  }
  // The run is written down before its first folder is made: whatever ends
  // it from here on, what it made does not outlive it half-made (a failure
  // or cancel clears it below, a death at the next opening of the store).
  auto paths = run::run_paths(roots, request.artist, request.song_name, run_folder_name);
  if (!paths) return common::fail(paths.error());
  auto unfinished = run::UnfinishedRun::begin(run::unfinished_runs_dir(), *paths);
  if (!unfinished) return common::fail(fmt::format("Failed to create stems dir: {}", unfinished.error().message));
  auto folders = [&] {
    std::lock_guard lock(run::run_folders_mutex());
    return run::create_run_folders(roots, request.artist, request.song_name, run_folder_name,
                                   unfinished->marker_name());
  }();
  if (!folders) return common::fail(folders.error());
  const auto master = run::copy_master(request.file_path, folders->masters_dir, unfinished->master_part_name());

  const std::string requested_backend = request.engine_backend.value_or("auto");
  const app::tools::script::InferenceOptions options{
      .precision = request.precision, .chunk_size = request.chunk_size, .num_overlap = request.num_overlap};

  if (requested_backend != "auto") {
    if (auto allowed = check_override(state); !allowed) return common::fail(allowed.error());
  }
  std::string backend = requested_backend;
  if (requested_backend == "auto") backend = "vavu";
  const std::string engine_word = (backend == "vavu" || backend == "alloy") ? std::string("vavu") : backend;
  common::log::info(kTarget, "engine resolved", {field("tier", request.tier), field("engine", engine_word)});
  common::log::debug(kTarget, "engine resolved (raw frontend value)",
                     {field("tier", request.tier), field("engine_runtime_raw", backend)});

  std::optional<fs::path> proteus_python;
  if (backend == "proteus") {
    if (!ovri::models::probe_proteus_env(state.proteus_dir)) {
      return common::fail("Proteus runtime is not ready. Please wait for setup to complete.");
    }
    proteus_python = ovri::models::proteus_python_path(state.proteus_dir);
  }

  // A cancel ends the model's download (or its token request) at once.
  auto registry = commands::warmup::registry_of(state);
  registry.cancel = flag.get();
  auto model = run::resolve_run_model(registry, request.tier, backend);
  // A cancel that came while the model was looked for or downloaded.
  if (flag->load()) return cancelled(*unfinished);
  if (!model) return common::fail(model.error());

  // Every file the engine writes into the run folder is named in the entry first.
  auto name_first = [&run = *unfinished](const fs::path& file) { return named_before_written(run, file); };
  app::tools::tessel::PipelineInput input{.app = deps.app,
                                          .tier = request.tier,
                                          .backend = backend,
                                          .source = request.file_path,
                                          .stems_dir = folders->stems_dir,
                                          .model = std::move(*model),
                                          .proteus_python = proteus_python,
                                          .options = options,
                                          .cancel = flag,
                                          .keys = &state.key_provider,
                                          .roots = deps.roots,
                                          .sizes = deps.sizes,
                                          .before_write = name_first};
  common::Result<app::tools::tessel::PipelineOutput> output = common::fail("Task failed: no result");
  try {
    output = app::tools::tessel::run_tessel_pipeline(std::move(input));
  } catch (const std::exception& e) {
    output = common::fail(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    output = common::fail("Task failed: unknown failure");
  }
  registration.reset();
  if (!output) {
    if (common::is_cancelled(output.error())) return cancelled(*unfinished);
    // A song that is no audio at all leaves no copy of itself.
    if (master && output.error().kind == app::tools::stem_audio::kUndecodableKind) run::remove_master_copy(*master);
    return common::fail(output.error());
  }

  if (deps.runtime != nullptr) run::post_convert_stems(*deps.runtime, folders->stems_dir, request.tier);
  const DbPool* pool = state.db_pool.get();
  run::index_run(pool != nullptr ? *pool : nullptr, {.id = unfinished->id(),
                                                     .stems_drive_id = request.stems_drive_id,
                                                     .artist = request.artist,
                                                     .song_name = request.song_name,
                                                     .run_folder = folders->run_folder,
                                                     .tier = request.tier,
                                                     .stem_count = output->stem_count,
                                                     .duration_ms = output->duration_ms,
                                                     .engine_backend = request.engine_backend,
                                                     .precision = request.precision,
                                                     .chunk_size = request.chunk_size,
                                                     .num_overlap = request.num_overlap});
  unfinished->finish(folders->stems_dir);

  Json reply = Json::object();
  reply["stemsDir"] = velmora::fs::store::path_text(folders->stems_dir);
  reply["mastersDir"] = velmora::fs::store::path_text(folders->masters_dir);
  reply["runFolder"] = folders->run_folder;
  reply["stemCount"] = output->stem_count;
  reply["durationMs"] = output->duration_ms;
  reply["tier"] = request.tier;
  reply["displayName"] = output->display_name;
  reply["engine"] = output->engine;
  reply["runtime"] = output->backend;
  reply["compute"] = output->compute;
  return reply;
}

void register_tessel_separate(Router& router) {
  router.add<TesselSeparateRequest>(
      "tessel_separate", Run::Blocking, {"request"}, [](Context& ctx, TesselSeparateRequest request) -> Reply {
        const SeparateDeps deps{
            .app = ctx.app,
            .state = ctx.state.app_state,
            .drives = ctx.state.drives,
            .cancel = ctx.state.cancel,
            .runtime = &ctx.runtime,
            .drive_deadline = drive_deadline(ctx.state),
            .sizes = ctx.state.test_model_sizes ? *ctx.state.test_model_sizes : app::tools::tessel::ModelSizes{}};
        auto reply = tessel_separate(deps, request);
        if (!reply) return std::unexpected(reply.error().message);
        return std::move(*reply);
      });
}

}  // namespace velmora::app::commands::tool_commands
