#pragma once
// The shell's updater plug-in: the page's "plugin:updater|..." commands on top
// of `Updater`.
//
//   check                {headers?: [name, value][]}
//       -> null, or an update handle {rid, currentVersion, version, date, body}
//   download_and_install {rid, onEvent: channel, headers?: [name, value][]}
//       -> null once the update is downloaded, verified and installed; the
//          channel receives {event: "Started", data: {contentLength}},
//          {event: "Progress", data: {chunkLength}} ... and {event: "Finished"}
//
// Both run on the executor handed in (the blocking pool): the main thread
// never waits on the network or the disk. One download per handle at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/shell/desktop_shell.h"
#include "platform/updater/updater.h"

namespace platform::updater {

inline constexpr std::string_view kDownloadRunning = "This update is already being downloaded";

class UpdaterPlugin {
 public:
  using Executor = std::function<void(std::function<void()>)>;

  UpdaterPlugin(std::shared_ptr<Updater> updater, Executor run_blocking);

  // Answers one "plugin:updater|<command>" call.
  void handle(shell::CommandCall call);

 private:
  struct State;  // shared with the running tasks, which may outlive this object
  void check(shell::CommandCall call);
  void download_and_install(shell::CommandCall call);

  std::shared_ptr<State> state_;
  Executor run_blocking_;
};

}  // namespace platform::updater
