/*
 * Answers two commands from the page, one that checks for an update and one that downloads and
 * installs it. A check that finds an update stores it under a number, the rid, and replies with
 * it; the install command looks the update up by that rid, so a check has to come first. Arguments
 * are validated before anything is queued, and the updater's own work goes through run_blocking_.
 * Queued jobs share ownership of the state, so it stays valid for them even if the plugin object
 * is gone.
 */
#include "platform/updater/updater_plugin.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/log.h"

namespace platform::updater {

namespace {

constexpr std::string_view kTarget = "platform::updater";
// Handles of earlier checks that the page may still hold; older ones go.
constexpr std::size_t kKeptHandles = 16;

using common::Json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// `headers` as [[name, value], ...]; a missing value is no headers.
std::expected<common::http::Headers, std::string> headers_arg(const Json& args, std::string_view command) {
  common::http::Headers headers;
  if (!args.is_object() || !args.contains("headers") || args["headers"].is_null()) return headers;
  const Json& list = args["headers"];
  if (!list.is_array())
    return std::unexpected(invalid_args("headers", command, "expected a list of name and value pairs"));
  for (const Json& pair : list) {
    // One bad pair refuses the whole list: [["A","1"],["B",2]] fails on the number 2, and the
    // header already collected is discarded.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(invalid_args("headers", command, "expected a list of name and value pairs"));
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

Json event_message(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return Json{{"event", "Started"},
                  {"data", {{"contentLength", event.content_length ? Json(*event.content_length) : Json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
      return Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return Json{{"event", "Finished"}};
}

}  // namespace

namespace {
// The update is filled in before the handle enters the map and only read afterwards, so jobs read
// it without the mutex.
struct Handle {
  Update update;
  std::atomic<bool> downloading{false};
};
}  // namespace

struct UpdaterPlugin::State {
  std::shared_ptr<Updater> updater;
  std::mutex mutex;
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, std::shared_ptr<Handle>> handles;
};

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<Updater> updater, Executor run_blocking)
    : state_(std::make_shared<State>()), run_blocking_(std::move(run_blocking)) {
  state_->updater = std::move(updater);
}

void UpdaterPlugin::handle(shell::CommandCall call) {
  if (call.name == "plugin:updater|check") return check(std::move(call));
  if (call.name == "plugin:updater|download_and_install") return download_and_install(std::move(call));
  call.reply(std::unexpected(fmt::format("Command {} not found", call.name)));
}

void UpdaterPlugin::check(shell::CommandCall call) {
  auto headers = headers_arg(call.args, "check");
  if (!headers) return call.reply(std::unexpected(headers.error()));
  run_blocking_([state = state_, call = std::move(call), headers = std::move(*headers)]() mutable {
    auto found = state->updater->check(headers);
    if (!found) {
      common::log::info(kTarget, "update check failed", {common::log::field("reason", found.error().message)});
      return call.reply(std::unexpected(found.error().message));
    }
    if (!*found) return call.reply(Json(nullptr));

    auto handle = std::make_shared<Handle>();
    handle->update = std::move(**found);
    const Release& release = handle->update.release;
    Json reply{{"rid", 0},
               {"currentVersion", handle->update.current_version},
               {"version", release.version},
               {"date", release.date ? Json(*release.date) : Json(nullptr)},
               {"body", release.notes}};
    {
      // Numbering, storing and trimming share one lock, so parallel checks get distinct rids. The
      // map is ordered by rid: storing rid 17 as the seventeenth entry erases rid 1. A download
      // already running on an erased entry goes on, because its job holds the handle.
      std::lock_guard lock(state->mutex);
      const std::uint32_t rid = state->next_rid++;
      state->handles[rid] = handle;
      while (state->handles.size() > kKeptHandles) state->handles.erase(state->handles.begin());
      reply["rid"] = rid;
    }
    common::log::info(kTarget, "update available", {common::log::field("version", release.version)});
    call.reply(std::move(reply));
  });
}

void UpdaterPlugin::download_and_install(shell::CommandCall call) {
  constexpr std::string_view command = "download_and_install";
  if (!call.args.is_object() || !call.args.contains("rid") || !call.args["rid"].is_number_integer() ||
      call.args["rid"].get<std::int64_t>() < 0) {
    return call.reply(std::unexpected(invalid_args("rid", command, "missing required key rid")));
  }
  std::shared_ptr<shell::Channel> channel;
  if (call.args.contains("onEvent") && call.open_channel) channel = call.open_channel(call.args["onEvent"]);
  if (!channel) return call.reply(std::unexpected(invalid_args("onEvent", command, "expected a channel")));
  auto headers = headers_arg(call.args, command);
  if (!headers) return call.reply(std::unexpected(headers.error()));

  const auto rid = call.args["rid"].get<std::uint64_t>();
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard lock(state_->mutex);
    // Keys have 32 bits, so the cast can change the number: 4294967297 becomes 1. Comparing the
    // found key with the full rid keeps that from matching the first check.
    if (auto it = state_->handles.find(static_cast<std::uint32_t>(rid));
        it != state_->handles.end() && it->first == rid) {
      handle = it->second;
    }
  }
  if (!handle) return call.reply(std::unexpected(fmt::format("No update with resource id {}", rid)));
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // requests for one rid only one goes on. It follows the argument checks, so their early returns
  // cannot leave the flag set.
  if (handle->downloading.exchange(true)) return call.reply(std::unexpected(std::string(kDownloadRunning)));

  run_blocking_([state = state_, call = std::move(call), handle, channel, headers = std::move(*headers)]() mutable {
    // A copy, so headers given for this attempt do not replace those of the stored update, which a
    // later attempt may use.
    Update update = handle->update;
    if (!headers.empty()) update.headers = std::move(headers);
    auto installed = state->updater->download_and_install(
        update, [&channel](const DownloadEvent& e) { channel->send(event_message(e)); });
    // Cleared before either reply, so a page that retries as soon as it has the answer is not
    // refused as still running.
    handle->downloading.store(false);
    if (!installed) {
      common::log::warn(kTarget, "update not installed", {common::log::field("reason", installed.error().message)});
      return call.reply(std::unexpected(installed.error().message));
    }
    call.reply(Json(nullptr));
  });
}

}  // namespace platform::updater
