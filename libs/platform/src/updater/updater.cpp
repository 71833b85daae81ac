/*
 * Finds a newer release through the configured endpoint, downloads it and passes it on to be
 * installed. check fetches the manifest, lets read_manifest judge it and returns an Update that
 * carries the release, its signature and the request headers. download_and_install takes that
 * Update, streams the package into a temporary file, verifies it and only then calls
 * InstallLayout::install. Installs and clean-ups share one mutex, and beneath it the layout's
 * folder lock keeps other processes out.
 */
#include "platform/updater/updater.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/cancelled.h"
#include "common/log.h"

namespace platform::updater {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "platform::updater";

// Progress events are coalesced: one per this many bytes or this much time.
constexpr std::uint64_t kProgressBytes = 64 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// getenv needs a terminated string, which a string_view does not promise, hence the copy. An unset
// variable and an empty one both give empty text.
std::string setting(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// A line break inside a name or value would end the header early, and the rest would be sent as a
// header of its own.
bool has_line_break(const common::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The texts of a failed exchange with the update server, by what failed.
common::Error exchange_error(std::string_view action, const common::Error& error) {
  if (error.kind == common::http::kRefused) {
    return {"", fmt::format("The update endpoint is not an https address: {}", error.message)};
  }
  if (error.kind == common::http::kInvalid) {
    return {"", fmt::format("Could not {}: invalid request to the update endpoint: {}", action, error.message)};
  }
  if (common::is_cancelled(error)) return {"", "The update download was cancelled"};
  return {"", fmt::format("Could not {}: network error: {}", action, error.message)};
}

common::Error status_error(std::string_view action, int status) {
  return {"", fmt::format("Could not {}: the server answered with status code {}", action,
                          common::http::status_text(status))};
}

// Closes the file on early returns. The normal path in download_and_install releases the pointer
// and closes it by hand, to see the result.
struct FileClose {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

UpdaterOptions UpdaterOptions::from_environment(std::string current_version) {
  UpdaterOptions options;
  options.endpoint = setting(kEndpointSetting);
  options.public_key = setting(kPublicKeySetting);
  options.current_version = std::move(current_version);
  options.http = common::http::ClientOptions::from_environment();
  options.root = InstallLayout::default_root();
  // A link to the running program; managed_version resolves it to the real path before comparing
  // folders.
  options.executable = "/proc/self/exe";
  return options;
}

// The layout reads options_.root, since the parameter has been moved from by then. This needs
// options_ to be declared before layout_ in the class.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)), layout_(options_.root) {}

common::Result<std::optional<Update>> Updater::check(const common::http::Headers& headers) const {
  if (options_.endpoint.empty()) return common::fail(std::string(kNoEndpoint));
  auto key = parse_public_key(options_.public_key);
  if (!key) {
    // The caller gets the error on each check, but the log gets the warning once.
    std::call_once(key_logged_, [&] {
      common::log::warn(kTarget, "updates are not set up: no usable verification key",
                        {common::log::field("reason", key.error().message)});
    });
    return common::fail(fmt::format("{}: {}", kNotSetUp, key.error().message));
  }
  if (has_line_break(headers)) return common::fail(std::string(kHeaderLineBreak));

  const common::http::Client client(options_.http);
  common::http::Request request{.url = options_.endpoint,
                                .headers = headers,
                                .max_body_bytes = kManifestMaxBytes,
                                .deadline = client.deadline(common::http::CallKind::Manifest)};
  // Added to the request's copy only; the Update returned below carries the caller's headers
  // unchanged, and the download sends those.
  request.headers.emplace_back("Accept", "application/json");
  auto response = client.send(request);
  if (!response) return common::fail(exchange_error("fetch the update manifest", response.error()));
  const int status = response->head.status;
  if (status == 204) return std::nullopt;  // the server's way of saying "nothing new"
  if (status < 200 || status > 299) return common::fail(status_error("fetch the update manifest", status));

  auto release = read_manifest(response->body, options_.current_version, *key, options_.http);
  if (!release) return common::fail(release.error());
  if (!*release) return std::nullopt;
  // A version that `current` already runs, or one above it, came after this
  // program started: a restart brings it, and nothing older is worth offering.
  if (layout_.managed_version(options_.executable) && !layout_.require_newer((*release)->version)) {
    return std::nullopt;
  }
  return Update{.release = std::move(**release), .current_version = options_.current_version, .headers = headers};
}

common::Result<void> Updater::download_and_install(const Update& update, const DownloadEventFn& on_event,
                                                   const std::atomic<bool>* cancel) const {
  // These refusals come before anything is written or fetched. The version is compared again in
  // install, under the folder lock, because another process may finish an install while this
  // download runs.
  if (auto managed = layout_.require_managed(options_.executable); !managed) return managed;
  if (auto newer = layout_.require_newer(update.release.version); !newer) return newer;
  auto key = parse_public_key(options_.public_key);
  if (!key) return common::fail(key.error());
  if (has_line_break(update.headers)) return common::fail(std::string(kHeaderLineBreak));

  std::error_code ec;
  const fs::path downloads = layout_.root() / "downloads";
  // The error is not looked at here: without the folder, fopen below fails and reports it.
  fs::create_directories(downloads, ec);
  // Keeps downloads within this process apart: the first one of 1.3.0 is "velmora-1.3.0-0.part",
  // and the next download gets 1.
  static std::atomic<unsigned> counter{0};
  const fs::path file = downloads / fmt::format("velmora-{}-{}.part", update.release.version, counter.fetch_add(1));
  // Removes the download on every return, after a successful install too. It is declared before
  // the file handle, so on early returns the file is closed first and then removed.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_download{file};

  std::unique_ptr<std::FILE, FileClose> out(std::fopen(file.c_str(), "wbe"));
  if (!out) {
    return common::fail(fmt::format("Could not save the update download {}: {}", file.string(), std::strerror(errno)));
  }

  int failed_status = 0;
  bool write_failed = false;
  std::uint64_t pending = 0;
  auto last_event = std::chrono::steady_clock::now();
  // Reports the bytes gathered since the last event and starts counting anew, so the chunk lengths
  // add up to the bytes written. Pieces of 40000 and 30000 bytes arriving within 100 ms give one
  // event of 70000, as the first alone is below 65536.
  auto flush_progress = [&] {
    if (pending == 0) return;
    if (on_event) on_event({.kind = DownloadEvent::Kind::Progress, .chunk_length = pending});
    pending = 0;
    last_event = std::chrono::steady_clock::now();
  };

  common::http::Request request{.url = update.release.url, .headers = update.headers, .cancel = cancel};
  auto head =
      common::http::Client(options_.http)
          .stream(
              request,
              [&](const common::http::ResponseHead& h) {
                // The body of an error answer must not land in the package file, so the exchange
                // stops here and the status is kept for the message.
                if (h.status < 200 || h.status > 299) {
                  failed_status = h.status;
                  return false;
                }
                if (on_event) on_event({.kind = DownloadEvent::Kind::Started, .content_length = h.content_length});
                return true;
              },
              [&](std::string_view piece) {
                if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
                  write_failed = true;
                  return false;
                }
                pending += piece.size();
                if (pending >= kProgressBytes || std::chrono::steady_clock::now() - last_event >= kProgressInterval) {
                  flush_progress();
                }
                return true;
              });
  // What the callbacks noted is looked at before head, because a stream stopped by a callback may
  // report an error of its own that would hide the cause.
  if (failed_status != 0) return common::fail(status_error("download the update", failed_status));
  if (write_failed) {
    return common::fail(fmt::format("Could not save the update download {}: {}", file.string(), std::strerror(errno)));
  }
  if (!head) return common::fail(exchange_error("download the update", head.error()));
  // Sends the remainder that reached neither limit, so that progress is complete before the
  // Finished event.
  flush_progress();
  // Buffered bytes must reach the file before verify_file opens it by name. A full disk may show
  // up only now, so both results count. If the flush fails, release is not reached and the pointer
  // still closes the file.
  if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0) {
    return common::fail(fmt::format("Could not save the update download {}: {}", file.string(), std::strerror(errno)));
  }
  // Finished marks the end of the download only; verification and installing can still fail after
  // it.
  if (on_event) on_event({.kind = DownloadEvent::Kind::Finished});

  if (auto verified = verify_file(*key, update.release.signature, file); !verified) {
    common::log::warn(kTarget, "update refused",
                      {common::log::field("version", update.release.version),
                       common::log::field("reason", verified.error().message)});
    return verified;
  }
  // Taken only now, so downloads can overlap while installs from this object go one at a time. A
  // second one waits here instead of using up the limited wait for the folder lock.
  std::lock_guard lock(install_mutex_);
  return layout_.install(file, update.release.version);
}

void Updater::clean_leftovers() const {
  // A program running from outside the layout leaves the layout's folders alone.
  if (!layout_.managed_version(options_.executable)) return;
  std::lock_guard lock(install_mutex_);
  layout_.clean_leftovers();
}

// stat follows links, so a link whose target is gone counts as missing, and the running program is
// returned instead.
fs::path Updater::restart_executable() const {
  struct stat st {};
  const fs::path program = layout_.current_program();
  if (layout_.managed_version(options_.executable) && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return program;
  }
  return options_.executable;
}

}  // namespace platform::updater
