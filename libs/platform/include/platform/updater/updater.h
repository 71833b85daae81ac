#pragma once
// The self-updater: asks the update endpoint for the release manifest, and
// downloads, verifies and installs a newer release into the per-user install
// (install_layout.h). Nothing runs unverified: without a usable key the
// updater finds no releases, and a package is unpacked only after its
// signature has been checked.
//
// Failure texts of the update server's reachability carry the words "network"
// or "status code" (the interface stays silent about them, as about an
// unset "endpoint"); verification and install failures never do.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"
#include "platform/updater/install_layout.h"
#include "platform/updater/manifest.h"

namespace platform::updater {

inline constexpr std::string_view kEndpointSetting = "VELMORA_UPDATE_ENDPOINT";
inline constexpr std::string_view kPublicKeySetting = "VELMORA_UPDATER_PUBKEY";

// A check without an update address or without a usable verification key
// fails with a text that starts with kNotSetUp, so that the interface can say
// that updates are not set up instead of reporting the program as current.
inline constexpr std::string_view kNotSetUp = "Updates are not set up";
inline constexpr std::string_view kNoEndpoint =
    "Updates are not set up: no update address is set (VELMORA_UPDATE_ENDPOINT)";
inline constexpr std::string_view kHeaderLineBreak = "Update request headers must not contain line breaks";
// The most bytes of a release manifest read: a longer one fails the check
// with "Could not fetch the update manifest: network error: the reply's body
// is larger than 1048576 bytes (...)"; one that takes longer than the
// manifest deadline (common/call_deadline.h) with "... network error: the
// manifest did not arrive within 30 seconds (...)".
inline constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;

struct UpdaterOptions {
  std::string endpoint;         // the release manifest's address
  std::string public_key;       // Base64 of the minisign public key file
  std::string current_version;  // the running program's version
  common::http::ClientOptions http;
  std::filesystem::path root;        // the per-user install
  std::filesystem::path executable;  // the running program

  // The settings VELMORA_UPDATE_ENDPOINT and VELMORA_UPDATER_PUBKEY, the HTTP
  // client's settings, $XDG_DATA_HOME/velmora-app and /proc/self/exe.
  static UpdaterOptions from_environment(std::string current_version);
};

// A release that `check` found, with what the request sent.
struct Update {
  Release release;
  std::string current_version;
  common::http::Headers headers;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: when the server states it
  std::uint64_t chunk_length = 0;               // Progress: bytes since the last event
};
using DownloadEventFn = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  const UpdaterOptions& options() const { return options_; }
  const InstallLayout& layout() const { return layout_; }

  // The newer release, or nothing: also nothing (with one log line per
  // process) when no key is set or the key is malformed, and, for a program
  // of the per-user install, when the release is not above the version
  // `current` points to. `headers` go with the request; a name or value with
  // CR or LF is refused before it.
  common::Result<std::optional<Update>> check(const common::http::Headers& headers = {}) const;

  // Refuses at once (before any request) when the running program is not in
  // the per-user install or the release is not above the version `current`
  // points to (InstallLayout::require_newer); then downloads the package, reporting Started,
  // Progress (coalesced) and Finished, verifies it, and installs it. The
  // download and any partial folder are gone afterwards, whatever happened.
  common::Result<void> download_and_install(const Update& update, const DownloadEventFn& on_event,
                                            const std::atomic<bool>* cancel = nullptr) const;

  // Removes what interrupted installs left in the per-user install, when the
  // running program belongs to it (InstallLayout::clean_leftovers). Touches
  // the disk: run it on the blocking pool.
  void clean_leftovers() const;

  // What a restart runs: current/bin/velmora when the running program belongs
  // to the per-user install and that program exists, else the running program.
  std::filesystem::path restart_executable() const;

 private:
  UpdaterOptions options_;
  InstallLayout layout_;
  mutable std::once_flag key_logged_;
  mutable std::mutex install_mutex_;  // one install at a time
};

}  // namespace platform::updater
