/*
 * Keeps at most one loaded player in a shared PlayerSlot and maps the player commands onto it. A
 * load drops the old player, probes the files, fetches the output host, builds the new player and
 * then stores it, with the slot's mutex free while files are probed and read. The other commands
 * act on whatever player the slot holds while they hold that mutex. The output host lives in the
 * slot beside the player and outlasts it, so later loads reuse it.
 */
#include "commands/player/player_commands.h"

#include <exception>

#include "audio/json_f32.h"
#include "audio/multi_track_player.h"
#include "audio/start_player.h"
#include "audio/waveform.h"
#include "common/log.h"
#include "platform/audio/output_device.h"
#include "velmora/fs/store/drive_file.h"

namespace velmora::app::commands::player {

namespace {

using audio::MultiTrackPlayer;
using common::log::field;

constexpr std::string_view kTarget = "velmora_lib::commands::player";
constexpr std::string_view kNoPlayer = "No player loaded";

// The load reply, computed from the new player before it is stored.
Json load_reply(const MultiTrackPlayer& player) {
  const audio::TrackList& tracks = player.tracks();
  Json waveforms = Json::array();
  Json track_channels = Json::array();
  // Both arrays follow the track order, so entry i of each belongs to track i.
  for (const audio::Track& track : tracks) {
    waveforms.push_back(audio::write_waveform_peaks(audio::waveform_peaks(track)));
    track_channels.push_back(track.channels);
  }
  // Reported for an empty track list, which has no track to take them from.
  std::uint16_t channels = 2;
  std::uint16_t bits = 16;
  if (!tracks.empty()) {
    channels = tracks.front().channels;
    // The second track's width when there are several.
    bits = tracks[tracks.size() >= 2 ? 1 : 0].bits_per_sample;
  }
  Json reply = Json::object();
  reply["trackCount"] = tracks.size();
  // The frames are counted at the device's rate, not the source's: 480000 frames at 48000 give
  // 10.0 seconds. The cast keeps the division in floating point.
  reply["durationSecs"] = static_cast<double>(player.total_frames()) / player.device_rate();
  reply["sampleRate"] = player.source_rate();
  reply["bitsPerSample"] = bits;
  reply["channels"] = channels;
  reply["trackChannels"] = std::move(track_channels);
  reply["waveforms"] = std::move(waveforms);
  return reply;
}

Json status_reply(const audio::PlayerStatus& status) {
  Json peaks = Json::array();
  for (const auto& [left, right] : status.peaks)
    peaks.push_back(Json::array({audio::json_f32(left), audio::json_f32(right)}));
  Json reply = Json::object();
  reply["playing"] = status.playing;
  reply["currentTime"] = status.current_time;
  reply["duration"] = status.duration;
  reply["peaks"] = std::move(peaks);
  return reply;
}

// Destroying a player joins its output thread; callers hold the slot's lock.
void destroy(std::shared_ptr<MultiTrackPlayer>& player) { player.reset(); }

// Makes the host on the first call and hands the same one out afterwards. A failure stores
// nothing, so the next load tries again. It locks the slot itself, so the caller must not hold
// that mutex.
common::Result<std::shared_ptr<platform::audio::OutputHost>> output_host(PlayerSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.output_host) {
    auto host = platform::audio::output_host_from_environment();
    if (!host) return common::fail(std::move(host.error()));
    slot.output_host = std::move(*host);
  }
  return slot.output_host;
}

// The interface shows the tracks without playback when a load fails; the log
// says why (for example "No audio output device found").
Reply load_failed(std::string reason) {
  common::log::warn(kTarget, "Player load failed, playback unavailable", {field("reason", reason)});
  return std::unexpected(std::move(reason));
}

// A file on a mount that does not answer (a dead network or FUSE mount)
// fails the load within the drive deadline, before any loader waits on it.
std::optional<std::string> drive_silent(const std::vector<std::string>& paths, std::chrono::milliseconds deadline) {
  for (const std::string& path : paths) {
    auto opened = velmora::fs::store::open_on_drive(path, deadline);
    // Only silence counts here. A missing or unreadable file passes, and start_player is left to
    // deal with it. The deadline is given to each open anew, and the first silent path ends the
    // check.
    if (!opened && opened.error().kind == velmora::fs::store::DriveFileError::Kind::NoAnswer)
      return std::move(opened.error().text);
  }
  return std::nullopt;
}

// Runs in phases with the mutex free during the slow ones, so the other commands can still answer
// while files load; until the last phase they find no player, unless another load stores one.
Reply load_tracks(PlayerSlot& slot, const std::vector<std::string>& paths, std::chrono::milliseconds deadline) {
  common::log::info(kTarget, "Loading tracks into player", {field("tracks", paths.size())});
  {
    std::lock_guard lock(slot.mutex);
    destroy(slot.player);  // gone before the new files are read, also when the load fails
  }
  if (auto silent = drive_silent(paths, deadline)) return load_failed(std::move(*silent));
  auto host = output_host(slot);
  if (!host) return load_failed(host.error().message);

  // A placeholder: start_player's result replaces it, or the catch returns before it is looked at.
  common::Result<std::unique_ptr<MultiTrackPlayer>> loaded = common::fail("");
  try {
    loaded = audio::start_player(paths, {.host = *host, .available_memory = {}});
  } catch (const std::exception& e) {
    return load_failed(fmt::format("Task failed: {}", e.what()));
  }
  if (!loaded) return load_failed(loaded.error().message);
  std::shared_ptr<MultiTrackPlayer> player = std::move(*loaded);
  // Worked out while the player is still local, so the waveform work does not hold up the slot.
  Json reply = load_reply(*player);
  {
    std::lock_guard lock(slot.mutex);
    destroy(slot.player);  // another load may have stored one meanwhile
    // With overlapping loads, the last one to get here keeps its player.
    slot.player = std::move(player);
  }
  return reply;
}

// Runs `change` on the slot's player; "No player loaded" without one.
template <class F>
Reply with_player(PlayerSlot& slot, F change) {
  // Held through the whole change, so a stop or a load cannot destroy the player in the middle of
  // it.
  std::lock_guard lock(slot.mutex);
  if (!slot.player) return std::unexpected(std::string(kNoPlayer));
  change(*slot.player);
  return Json(nullptr);
}

}  // namespace

void register_player_commands(Router& router) {
  router.add<std::vector<std::string>>("player_load_tracks", Run::Blocking, {"paths"},
                                       [](Context& ctx, std::vector<std::string> paths) {
                                         return load_tracks(*ctx.state.player, paths, drive_deadline(ctx.state));
                                       });
  router.add("player_play", Run::Sync, {}, [](Context& ctx) {
    return with_player(*ctx.state.player, [](MultiTrackPlayer& p) { p.set_playing(true); });
  });
  router.add("player_pause", Run::Sync, {}, [](Context& ctx) {
    return with_player(*ctx.state.player, [](MultiTrackPlayer& p) { p.set_playing(false); });
  });
  router.add<double>("player_seek", Run::Sync, {"seconds"}, [](Context& ctx, double seconds) {
    return with_player(*ctx.state.player, [seconds](MultiTrackPlayer& p) { p.seek(seconds); });
  });
  router.add("player_status", Run::Sync, {}, [](Context& ctx) -> Reply {
    // Without a player this default status is sent, so polling gets a normal reply where
    // player_play would fail with "No player loaded".
    audio::PlayerStatus status;
    {
      // Covers only the snapshot; the JSON is built after the mutex is free.
      std::lock_guard lock(ctx.state.player->mutex);
      if (ctx.state.player->player) status = ctx.state.player->player->status();
    }
    return status_reply(status);
  });
  router.add<std::uint64_t, bool>(
      "player_set_mute", Run::Sync, {"index", "muted"}, [](Context& ctx, std::uint64_t index, bool muted) {
        return with_player(*ctx.state.player, [&](MultiTrackPlayer& p) { p.set_muted(index, muted); });
      });
  router.add<std::uint64_t, bool>(
      "player_set_solo", Run::Sync, {"index", "soloed"}, [](Context& ctx, std::uint64_t index, bool soloed) {
        return with_player(*ctx.state.player, [&](MultiTrackPlayer& p) { p.set_soloed(index, soloed); });
      });
  router.add<std::uint64_t, float>(
      "player_set_volume", Run::Sync, {"index", "volume"}, [](Context& ctx, std::uint64_t index, float volume) {
        return with_player(*ctx.state.player, [&](MultiTrackPlayer& p) { p.set_volume(index, volume); });
      });
  router.add<float>("player_set_master_volume", Run::Sync, {"volume"}, [](Context& ctx, float volume) {
    return with_player(*ctx.state.player, [volume](MultiTrackPlayer& p) { p.set_master_volume(volume); });
  });
  router.add("player_stop", Run::Sync, {}, [](Context& ctx) -> Reply {
    PlayerSlot& slot = *ctx.state.player;
    std::lock_guard lock(slot.mutex);
    // Stopping with nothing loaded succeeds too, so a stop can be repeated. Only the player goes;
    // the output host stays in the slot.
    if (slot.player) {
      common::log::info(kTarget, "Stopping and unloading player");
      destroy(slot.player);
    }
    return Json(nullptr);
  });
}

}  // namespace velmora::app::commands::player
