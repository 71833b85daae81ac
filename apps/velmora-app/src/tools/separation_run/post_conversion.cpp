/*
 * Converts the stem files of a run folder to the bit depth of its tier, one blocking task per
 * file. post_convert_stems lists the folder, spawns the tasks and waits for them in order. Each
 * task runs transcode, which takes a permit from the run's shared semaphore, has the engine write
 * a temporary file and renames that over the stem. transcode returns its failures, and
 * post_convert_stems turns the first one it meets into a warning.
 */
#include "tools/separation_run/post_conversion.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "tools/separation_run/run_folders.h"
#include "velmora/dozozuva/engine_error.h"
#include "velmora/dozozuva/job.h"

namespace velmora::app::tools::separation_run {

namespace fs = std::filesystem;

namespace {

namespace dz = velmora::dozozuva;
using common::log::field;
using PermitHook = std::function<void(const fs::path&, bool)>;

common::Result<void> transcode(common::Runtime& runtime, const fs::path& stem,
                               const std::shared_ptr<dz::JobSemaphore>& run_permits,
                               const std::shared_ptr<const dz::DozozuvaEngine>& engine, std::uint8_t profile,
                               const PermitHook& on_permit) {
  // The semaphore answers through a callback, and the promise turns that answer into a wait. The
  // callback refers to this local promise, so the function must not return before the value is
  // set.
  std::promise<common::Result<dz::JobSemaphore::Permit>> granted;
  auto permit_future = granted.get_future();
  run_permits->acquire([&granted](common::Result<dz::JobSemaphore::Permit> p) { granted.set_value(std::move(p)); });
  auto permit = permit_future.get();
  if (!permit) return common::fail(fmt::format("Semaphore: {}", permit.error().message));
  if (on_permit) on_permit(stem, true);
  // Its destructor runs on each return below, so the permit goes back after a failure too. The
  // hook hears of it first, while the permit is still held: a count kept by the hook never exceeds
  // the permits really out.
  struct Release {
    const PermitHook& hook;
    const fs::path& stem;
    dz::JobSemaphore::Permit& permit;
    ~Release() {
      if (hook) hook(stem, false);
      permit.release();
    }
  } release{on_permit, stem, *permit};

  // Being in the stem's own folder keeps the rename within one file system, where it replaces the
  // stem in one step.
  const fs::path temp = stem.parent_path() / (".dozozuva_" + stem.filename().string());
  auto job = dz::JobBuilder().input(dz::FilePath{stem}).output(dz::FilePath{temp}).profile(profile).build();
  if (!job) return common::fail(fmt::format("Job build failed: {}", job.error().message));
  std::error_code ignored;
  auto done = dz::run_dozozuva_job(runtime, engine, std::move(*job)).get();
  if (!done) {
    // The removal has its own error code, so the engine's error stays the one reported.
    fs::remove(temp, ignored);
    return common::fail(fmt::format("Transcode failed for {}: {}", stem.string(), dz::fmt_engine_error(done.error())));
  }
  std::error_code ec;
  fs::rename(temp, stem, ec);
  if (ec) {
    fs::remove(temp, ignored);
    return common::fail(fmt::format("Rename failed: {}", ec.message()));
  }
  return {};
}

void warn_failed(std::string_view error) {
  common::log::warn(kTarget, "Dozozuva post-process failed — stems remain 32-bit float", {field("error", error)});
}

}  // namespace

std::optional<ConversionProfile> conversion_profile(std::string_view tier) {
  if (const Tier* known = find_tier(tier)) return known->conversion;
  return std::nullopt;
}

bool is_stem_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "wav";
}

common::Result<void> run_transcode_job(common::Runtime& runtime, const fs::path& stem,
                                       std::shared_ptr<dz::JobSemaphore> run_permits,
                                       std::shared_ptr<const dz::DozozuvaEngine> engine, std::uint8_t profile) {
  return transcode(runtime, stem, run_permits, engine, profile, {});
}

void post_convert_stems(common::Runtime& runtime, const fs::path& stems_dir, std::string_view tier,
                        const PostConversionOptions& options) {
  const auto profile = conversion_profile(tier);
  if (!profile) return;
  std::shared_ptr<const dz::DozozuvaEngine> engine = options.engine;
  if (!engine) {
    auto made = dz::new_dozozuva_engine();
    if (!made) return warn_failed(fmt::format("Dozozuva init failed: {}", dz::fmt_engine_error(made.error())));
    engine = std::move(*made);
  }

  // The list is complete before the first task starts. A temporary name such as
  // ".dozozuva_vocals.wav" also passes is_stem_file_name, so listing while converting could pick
  // one up as a stem.
  std::vector<fs::path> stems;
  std::error_code ec;
  fs::directory_iterator it(stems_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_stem_file_name(it->path().filename().string())) stems.push_back(it->path());
  }
  // A failed open or a failed step both end the loop with ec set; the names gathered so far are
  // then dropped and nothing is converted.
  if (ec) return warn_failed(fmt::format("Failed to read stems dir: {}", ec.message()));
  if (stems.empty()) return;

  common::log::info(kTarget, "Post-processing stems via Dozozuva",
                    {field("stems", stems.size()), field("profile", profile->name)});
  // Every task owns what it uses: after a failure the run stops waiting and
  // replies while the remaining conversions finish on their own.
  auto permits = std::make_shared<dz::JobSemaphore>(options.run_permits);
  std::vector<std::future<common::Result<void>>> tasks;
  tasks.reserve(stems.size());
  for (const auto& stem : stems) {
    // The runtime is the only capture by reference: it must outlive the tasks, including those
    // still running after an early return.
    tasks.push_back(
        runtime.spawn_blocking([&runtime, stem, permits, engine, number = profile->number, hook = options.on_permit] {
          return transcode(runtime, stem, permits, engine, number, hook);
        }));
  }
  for (auto& task : tasks) {
    common::Result<void> result;
    try {
      // get() rethrows what the task threw, so an exception ends in the same warning as a returned
      // error.
      result = task.get();
    } catch (const std::exception& e) {
      return warn_failed(fmt::format("Join error: {}", e.what()));
    } catch (...) {
      return warn_failed("Join error: unknown failure");
    }
    if (!result) return warn_failed(result.error().message);
  }
  common::log::info(kTarget, "Dozozuva post-processing complete");
}

}  // namespace velmora::app::tools::separation_run
