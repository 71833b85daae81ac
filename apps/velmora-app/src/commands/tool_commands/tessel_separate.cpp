#include "commands/tool_commands/tessel_separate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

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

common::Error cancelled_error() {
  return common::Error{std::string(common::kCancelled), std::string(ovri::quib::music::tessel::kCancelledText)};
}

// Names a file of the run folder in the run's entry before it is created, so
// that only files the run made are ever cleared.
common::Result<void> named_before_written(run::UnfinishedRun& unfinished, const fs::path& file) {
  if (auto named = unfinished.will_write(file.filename().string()); !named) {
    return common::fail(fmt::format("WAV write failed: {}", named.error().message));
  }
  return {};
}

// What a run's own thread and the command waiting for it share. The run's
// work goes on a thread of its own from its first folder on: a drive that
// stops answering may hold that thread in the system for as long as it
// likes, never the command, which watches the run's drives meanwhile.
struct RunWatch {
  std::mutex mutex;
  std::condition_variable changed;
  // This run's flag in the registry: gone once the run is indexed or given
  // up, so that a cancel after that reaches nothing.
  std::optional<CancelRegistration> registration;
  bool given_up = false;        // the command answered without the run: it gets no index row
  bool committed = false;       // past its last stop: the run gets its index row
  std::optional<Json> indexed;  // the reply of a run that has its index row
  std::optional<common::Result<Json>> result;
};

// True while a cancel or a command that stopped waiting may still end the run.
bool stopped(RunWatch& watch, const CancelFlag& flag) {
  std::lock_guard lock(watch.mutex);
  return watch.given_up || flag->load();
}

// A run ended before its index row leaves its master copy, and neither its
// run folder nor a stem file (cleared once its drive answers, whenever that is).
common::Result<Json> stop_run(RunWatch& watch, run::UnfinishedRun& unfinished) {
  bool given_up = false;
  {
    std::lock_guard lock(watch.mutex);
    given_up = watch.given_up;
  }
  if (given_up) {
    common::log::warn(kTarget, "Tessel separation given up: its drive did not answer — cleaning up");
  } else {
    common::log::info(kTarget, "Tessel separation cancelled — cleaning up");
  }
  unfinished.abandon();
  return common::fail(cancelled_error());
}

// The run's last stop: after it no cancel reaches the run, which gets its
// index row. A cancel the registry acknowledged before is seen here (the
// flag is raised under the registry's lock, the registration removed under
// it), and so is a command that stopped waiting.
bool commit(RunWatch& watch, const CancelFlag& flag) {
  std::lock_guard lock(watch.mutex);
  watch.registration.reset();
  if (watch.given_up || flag->load()) return false;
  watch.committed = true;
  return true;
}

// The run from its first folder to its index row, on the run's own thread.
common::Result<Json> run_on_drives(const SeparateDeps& deps, const TesselSeparateRequest& request,
                                   const run::RunRoots& roots, const std::string& run_folder_name,
                                   const CancelFlag& flag, RunWatch& watch) {
  AppState& state = *deps.state;
  // The run is written down before its first folder is made: whatever ends
  // it from here on, what it made does not outlive it half-made (a failure
  // or cancel clears it below, a death at the next opening of the store).
  auto paths = run::run_paths(roots, request.artist, request.song_name, run_folder_name);
  if (!paths) return common::fail(paths.error());
  auto unfinished = run::UnfinishedRun::begin(run::unfinished_runs_dir(), *paths, deps.drive_deadline);
  if (!unfinished) return common::fail(fmt::format("Failed to create stems dir: {}", unfinished.error().message));
  auto folders = [&]() -> common::Result<run::RunFolders> {
    std::unique_lock lock(run::run_folders_mutex(), std::defer_lock);
    if (!lock.try_lock_for(deps.drive_deadline)) return common::fail(std::string(run::kRunFoldersBusyText));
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
  if (stopped(watch, flag)) return stop_run(watch, *unfinished);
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
  if (!output) {
    if (common::is_cancelled(output.error())) return stop_run(watch, *unfinished);
    // A song that is no audio at all leaves no copy of itself.
    if (master && output.error().kind == app::tools::stem_audio::kUndecodableKind) run::remove_master_copy(*master);
    return common::fail(output.error());
  }

  // A cancel after the engine's last chunk (or during an engine that does not
  // look at the flag) still ends the run, up to its index row.
  if (stopped(watch, flag)) return stop_run(watch, *unfinished);
  if (deps.runtime != nullptr) run::post_convert_stems(*deps.runtime, folders->stems_dir, request.tier);
  if (!commit(watch, flag)) return stop_run(watch, *unfinished);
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
  {
    std::lock_guard lock(watch.mutex);
    watch.indexed = reply;
  }
  watch.changed.notify_all();
  // The marker goes last: the run has its row, so a drive that stops
  // answering now holds only this thread, and a marker left behind goes at
  // the next opening of the store.
  unfinished->finish(folders->stems_dir);
  return reply;
}

// Waits for the run, looking at its drives meanwhile: one that does not
// answer within the drive deadline ends the wait with the drive's text (the
// cancel marker when the run was cancelled), and the run, when it comes back
// from the drive, is not indexed but cleared. A run that has its index row
// answers with its reply whatever its drive does.
common::Result<Json> watch_run(RunWatch& watch, const CancelFlag& flag, const std::vector<fs::path>& drives,
                               std::chrono::milliseconds deadline) {
  const auto every = std::clamp(deadline, std::chrono::milliseconds(200), std::chrono::milliseconds(1000));
  std::unique_lock lock(watch.mutex);
  for (;;) {
    if (watch.changed.wait_for(lock, every, [&] { return watch.result.has_value(); })) {
      return std::move(*watch.result);
    }
    lock.unlock();
    const bool answers = std::all_of(drives.begin(), drives.end(), [&](const fs::path& path) {
      return velmora::fs::store::drive_responds(path, deadline);
    });
    lock.lock();
    if (watch.result) return std::move(*watch.result);
    if (answers) continue;
    if (watch.committed) {
      // The index row is being written: only the store is waited for.
      watch.changed.wait(lock, [&] { return watch.indexed || watch.result; });
      if (watch.result) return std::move(*watch.result);
      return *watch.indexed;
    }
    watch.given_up = true;
    watch.registration.reset();
    const bool was_cancelled = flag->exchange(true);  // the engine stops at its next chunk
    common::log::warn(kTarget, "Tessel separation: a drive of the run did not answer — replying without it",
                      {field("deadline_ms", deadline.count())});
    if (was_cancelled) return common::fail(cancelled_error());
    return common::fail(velmora::fs::store::drive_not_responding(deadline));
  }
}

}  // namespace

common::Result<Json> tessel_separate(const SeparateDeps& deps, const TesselSeparateRequest& request) {
  // From its first step a run with an id can be reached by a cancel; the
  // registration goes when the run is indexed or ends (only this run's own flag).
  auto watch = std::make_shared<RunWatch>();
  watch->registration.emplace(deps.cancel, request.run_id.value_or(""));
  const CancelFlag flag = watch->registration->flag();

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

  std::thread body;
  try {
    body = std::thread([deps, request, roots, run_folder_name, flag, watch] {
      common::Result<Json> result = common::fail("Task failed: no result");
      try {
        result = run_on_drives(deps, request, roots, run_folder_name, flag, *watch);
      } catch (const std::exception& e) {
        result = common::fail(fmt::format("Task failed: {}", e.what()));
      } catch (...) {
        result = common::fail("Task failed: unknown failure");
      }
      {
        std::lock_guard lock(watch->mutex);
        watch->registration.reset();
        watch->result = std::move(result);
      }
      watch->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("Task failed: {}", e.what()));
  }
  auto reply = watch_run(*watch, flag, {request.file_path, roots.masters, roots.stems}, deadline);
  bool ended = false;
  {
    std::lock_guard lock(watch->mutex);
    ended = watch->result.has_value();
  }
  // A run that ended is at its last line; one that a drive holds keeps its
  // thread until the system answers it (and then clears what it made).
  if (ended) {
    body.join();
  } else {
    body.detach();
  }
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
