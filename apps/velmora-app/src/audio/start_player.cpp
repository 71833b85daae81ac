/*
 * Turns a list of paths into a player in stages, each ending the job on failure: a memory
 * estimate, a parallel decode, then the hand-over of the decoded tracks to
 * MultiTrackPlayer::create. The loader threads share the path list and a vector of result slots,
 * one slot per path, and are joined before a slot is read.
 */
#include "audio/start_player.h"

#include <fmt/format.h>

#include <thread>

#include "audio/track_loader.h"

namespace velmora::app::audio {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file whose size can't be told counts as 0 bytes, so an unknown size does not block the load.
common::Result<void> check_memory(const std::vector<std::string>& paths, const LoadOptions& options) {
  const auto available = options.available_memory ? options.available_memory() : memory_available();
  if (!available) return {};
  std::uint64_t needed = 0;
  for (const std::string& path : paths) needed += estimate_track_bytes(path);
  // The need is rounded up and the free memory down: 100 MiB plus one byte counts as 101 and fails
  // against 100.9 MiB, which counts as 100.
  const std::uint64_t needed_mib = (needed + kMiB - 1) / kMiB;
  const std::uint64_t available_mib = *available / kMiB;
  if (needed_mib > available_mib)
    return common::fail(
        fmt::format("Not enough memory to load tracks ({} MiB needed, {} MiB available)", needed_mib, available_mib),
        "memory");
  return {};
}

// Runs load_track on every path at once, one thread each; every thread is
// joined before this returns.
common::Result<std::vector<DecodedTrack>> load_all(const std::vector<std::string>& paths) {
  // Sized before the first thread starts and not resized later, so each thread can write its own
  // element without a lock.
  std::vector<std::optional<common::Result<DecodedTrack>>> results(paths.size());
  std::vector<std::thread> loaders;
  loaders.reserve(paths.size());
  std::optional<std::string> spawn_error;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    try {
      loaders.emplace_back([&paths, &results, i] {
        // An exception leaving a thread's function would end the process, so it becomes that
        // path's result.
        try {
          results[i] = load_track(paths[i]);
        } catch (const std::bad_alloc&) {
          results[i] = common::fail(fmt::format("Not enough memory to load '{}'", paths[i]), "memory");
        } catch (const std::exception& e) {
          results[i] = common::fail(fmt::format("Failed to load '{}': {}", paths[i], e.what()));
        }
      });
    } catch (const std::system_error& e) {
      // No early return here: destroying a thread that is still joinable ends the process, so
      // those already started go through the join below.
      spawn_error = fmt::format("Failed to spawn loader thread: {}", e.code().message());
      break;
    }
  }
  for (std::thread& loader : loaders) loader.join();
  if (spawn_error) return common::fail(*spawn_error);

  std::vector<DecodedTrack> tracks;
  tracks.reserve(paths.size());
  for (auto& result : results) {
    if (!*result) return common::fail(std::move(result->error()));
    tracks.push_back(std::move(**result));
  }
  return tracks;
}

}  // namespace

common::Result<std::unique_ptr<MultiTrackPlayer>> start_player(const std::vector<std::string>& paths,
                                                               const LoadOptions& options) {
  if (paths.empty()) return common::fail("No tracks to load");
  if (auto memory = check_memory(paths, options); !memory) return common::fail(std::move(memory.error()));
  auto tracks = load_all(paths);
  if (!tracks) return common::fail(std::move(tracks.error()));
  return MultiTrackPlayer::create(std::move(*tracks), options.host);
}

}  // namespace velmora::app::audio
