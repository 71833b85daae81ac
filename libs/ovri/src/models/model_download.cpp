/*
 * Gets a model file into the local cache and, for load_model, prepares its weights. Both entry
 * points go through ensure_cached, which takes the destination lock, checks a cached copy and
 * otherwise resolves a URL, downloads to a part file, renames it and checks the result. The URL
 * comes from a token request when a registry address and an access token are present, and from the
 * manifest's base URL otherwise. Progress goes to an observer, which may be empty.
 */
#include "ovri/models/model_download.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/cancelled.h"
#include "common/destination_lock.h"
#include "common/exact_body.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/part_validator.h"
#include "ovri/models/model_check.h"
#include "ovri/models/registry_error.h"

namespace ovri::models {

namespace {

constexpr std::string_view kTarget = "ovri::models::registry";
using common::log::field;
namespace fs = std::filesystem;

struct TokenResponse {
  std::string url;
};

struct FileCloser {
  // The result of fclose is dropped here, which suits the failure paths. The success path releases
  // the file and closes it itself to see the error.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

common::Result<std::string> direct_url(const RegistryRef& registry, const ModelEntry& entry) {
  // An empty base URL is refused here, where the message can name the setting, before a URL
  // without a host is built.
  if (registry.manifest->base_url.empty()) {
    return common::fail(registry_error::download_failed(
        fmt::format("the model download address is not set ({})", kModelBaseUrlSetting)));
  }
  return fmt::format("{}/{}/{}", registry.manifest->base_url, entry.id, entry.file_name);
}

// A refusal in words: a JSON reply's "message" or "error" text (the forms
// services answer with, e.g. {"error": "no model tessel-core"}), else the
// body as it came.
std::string refusal_words(const std::string& body) {
  const auto parsed = common::json::parse(body);
  if (!parsed || !parsed->is_object()) return body;
  // "message" wins over "error", and an empty text is passed over: {"message": "", "error": "no
  // model"} gives "no model".
  for (const char* key : {"message", "error"}) {
    const auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return body;
}

void report(const StageObserver& observer, ModelLoadStage::Kind kind) {
  if (observer) observer(ModelLoadStage{.kind = kind});
}

}  // namespace
}  // namespace ovri::models

// A specialization has to stand in a namespace enclosing the template and come before its first
// use, so ovri::models is closed above and reopened for resolve_download_url.
template <>
struct common::json::RecordOf<ovri::models::TokenResponse> {
  using T = ovri::models::TokenResponse;
  static const Record<T>& get() {
    // Built on the first call and then shared; the language makes this initialization thread-safe.
    static const auto record = Record<T>("TokenResponse").required("url", &T::url);
    return record;
  }
};

namespace ovri::models {

common::Result<std::string> resolve_download_url(const RegistryRef& registry, const ModelEntry& entry) {
  if (!registry.zelk_base_url) {
    common::log::debug(kTarget, "no ZELK configured — using direct CDN URL", {field("model", entry.name)});
    return direct_url(registry, entry);  // an error when no download host is set either
  }
  const std::string base = *registry.zelk_base_url;
  std::string token;
  // A missing token source and a source without a token both end as an empty string, so one test
  // below covers them.
  if (registry.access_token) token = registry.access_token->get().value_or("");
  if (token.empty()) {
    common::log::warn(kTarget, "no auth token available — falling back to direct download",
                      {field("model", entry.name)});
    return direct_url(registry, entry);
  }
  common::log::info(kTarget, "Authenticating with model registry", {field("model", entry.name)});
  const std::string endpoint = fmt::format("{}/quib/models/download-token", base);
  common::log::debug(kTarget, "requesting signed download URL", {field("url", common::http::redact_url(endpoint))});
  // The reply is a short JSON object, so its size is capped and the call has a deadline. The
  // registry's cancel flag can end it too.
  common::http::Request request{.method = "POST",
                                .url = endpoint,
                                .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                .body = nlohmann::json{{"model_name", entry.name}}.dump(),
                                .cancel = registry.cancel,
                                .max_body_bytes = kTokenReplyMaxBytes,
                                .deadline = registry.http->deadline(common::http::CallKind::Token)};
  auto reply = registry.http->send(request);
  if (!reply) {
    return common::fail(
        registry_error::download_failed(fmt::format("ZELK token request failed: {}", reply.error().message)));
  }
  const int status = reply->head.status;
  // Only 2xx counts as granted. A refusal is returned as an error and does not fall back to the
  // direct URL, unlike a missing token.
  if (status < 200 || status > 299) {
    common::log::warn(kTarget, "download token request denied", {field("model", entry.name), field("status", status)});
    return common::fail(registry_error::download_failed(
        fmt::format("Download token denied ({}): {}", common::http::status_text(status), refusal_words(reply->body))));
  }
  // Fails when the reply is not JSON or lacks "url", so a 2xx status alone is not enough.
  auto parsed = common::json::read_record<TokenResponse>(reply->body);
  if (!parsed) {
    return common::fail(
        registry_error::download_failed(fmt::format("Invalid token response: {}", parsed.error().message)));
  }
  common::log::info(kTarget, "Download authorized", {field("model", entry.name)});
  return parsed->url;
}

common::Result<void> download_model_binary(const RegistryRef& registry, const std::string& url, const fs::path& dest,
                                           const ModelEntry& entry, const StageObserver& observer) {
  std::error_code ec;
  // A bare file name has no parent path, and there is nothing to create for it.
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return common::fail(registry_error::io(ec.message()));
  }
  fs::path part = dest;
  // Replaces the extension, so core.quib is written as core.quib.part. It lies in the same
  // directory as dest, which keeps the final rename within one file system. The download manager
  // uses the same part file, so the name must stay in step with it.
  part.replace_extension("quib.part");

  std::unique_ptr<std::FILE, FileCloser> file;
  // The callbacks can only answer true or false. They leave the reason here before returning
  // false.
  std::optional<common::Error> failure;
  std::uint64_t total = entry.size_bytes;
  // The part never passes the size the file must have, and is renamed only
  // once it has exactly that size (common/exact_body.h).
  common::http::BodyTally tally;
  bool ends_at_close = false;
  // A size of 0 in the entry means unknown and becomes an empty optional, so the length is not
  // held against it.
  const std::optional<std::uint64_t> expected =
      entry.size_bytes > 0 ? std::optional<std::uint64_t>(entry.size_bytes) : std::nullopt;
  auto on_head = [&](const common::http::ResponseHead& head) {
    // Status and length are settled before the disk is touched, so an error page never overwrites
    // an existing part file.
    if (head.status < 200 || head.status > 299) {
      failure = registry_error::download_failed(
          fmt::format("HTTP {} for {}", common::http::status_text(head.status), entry.file_name));
      return false;
    }
    const auto end = common::http::body_end(head.content_length, head.ends_at_close, expected);
    if (!end.refusal.empty()) {
      failure = registry_error::download_failed(fmt::format("{} ({})", end.refusal, entry.file_name));
      return false;
    }
    tally = common::http::BodyTally(0, end.size);
    ends_at_close = head.ends_at_close;
    // Used only for progress reports. The server's length replaces the manifest's, and if neither
    // is known the total stays 0.
    if (head.content_length) total = *head.content_length;
    // The part is written afresh: a validator the download manager left
    // beside it would name bytes it no longer holds.
    if (auto removed = common::remove_part_validator(part); !removed) {
      failure = registry_error::io(removed.error().message);
      return false;
    }
    // Opening with "wb" empties a part file left by an earlier failed download, so each attempt
    // starts at byte 0.
    file.reset(std::fopen(part.c_str(), "wb"));
    if (!file) {
      failure = registry_error::io(std::error_code(errno, std::generic_category()).message());
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    // Counted before writing, so a piece that would cross the end is refused whole: with 90 of 100
    // bytes received, a piece of 20 writes nothing.
    if (!tally.admit(piece.size())) {
      failure = registry_error::download_failed(
          fmt::format("the body runs past {} bytes ({})", *tally.end(), entry.file_name));
      return false;
    }
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      failure = registry_error::io(std::error_code(errno, std::generic_category()).message());
      return false;
    }
    if (observer) {
      // Sent after the write, so bytes_written counts only bytes already handed to the file.
      observer(ModelLoadStage{
          .kind = ModelLoadStage::Kind::Downloading, .bytes_written = tally.size(), .total_expected = total});
    }
    return true;
  };
  auto head = registry.http->stream({.method = "GET", .url = url, .cancel = registry.cancel}, on_head, on_chunk);
  // Looked at before the stream's own result, because it holds the precise reason while the stream
  // may only report that it was stopped.
  if (failure) return common::fail(*failure);
  if (!head) return common::fail(registry_error::download_failed(head.error().message));
  // Guards the fclose below, which must not be given a null pointer.
  if (!file) return common::fail(registry_error::io("the part file was not created"));
  // Closing flushes buffered data, so a full disk may show up only now. release() hands over
  // ownership first, so the deleter does not close the file a second time.
  if (std::fclose(file.release()) != 0) {
    return common::fail(registry_error::io(std::error_code(errno, std::generic_category()).message()));
  }
  // A clean end of the stream does not prove that everything arrived. A body cut short gives, for
  // example, "the connection closed after 40 of 100 bytes (core.quib)", and the part is not
  // renamed.
  if (!tally.complete()) {
    return common::fail(registry_error::download_failed(fmt::format("the {} after {} of {} bytes ({})",
                                                                    ends_at_close ? "connection closed" : "body ended",
                                                                    tally.size(), *tally.end(), entry.file_name)));
  }
  // The file appears under its final name only when complete, and on POSIX the rename replaces an
  // older copy in one step.
  fs::rename(part, dest, ec);
  if (ec) return common::fail(registry_error::io(ec.message()));
  common::log::info(kTarget, "Model binary downloaded", {field("size_mb", mib(tally.size()))});
  return {};
}

namespace {

// The cached file checked; else (missing, or removed by its check) fetched
// and checked in full. A fetched copy that fails is fetched once more, unless
// the cached file failed already: one fetch again per call.
common::Result<fs::path> ensure_cached(const RegistryRef& registry, const ModelEntry& entry,
                                       const StageObserver& observer, bool from_load,
                                       std::chrono::steady_clock::time_point start, bool& from_cache) {
  const fs::path path = model_file_path(registry.models_dir, entry);
  // The download manager's fetch of the same model uses the same part file:
  // one road at a time (the lock is the manager's too). A cancel ends the
  // wait for the other road.
  auto turn = common::DestinationLock::acquire(path, registry.cancel);
  if (!turn) return common::fail("the wait for the model file was cancelled", std::string(common::kCancelled));
  // Spent by a failed cached file or by a failed first fetch. A missing file therefore allows two
  // fetches, a removed one a single fetch.
  bool may_fetch_again = true;
  std::error_code ec;
  // Tested after the lock is taken, since whoever held it may just have finished this very file.
  // An error from exists counts as absent and leads to a download.
  if (fs::exists(path, ec)) {
    // A load reports FoundInCache before the check, while a plain resolve reports it further down,
    // once the file has proved whole.
    if (from_load) {
      common::log::debug(kTarget, "found in cache", {field("path", path)});
      common::log::info(kTarget, "found in cache");
      report(observer, ModelLoadStage::Kind::FoundInCache);
    }
    const auto verify_start = std::chrono::steady_clock::now();
    auto check = check_model_file(path, entry, registry.keys, CheckDepth::Cached, registry.cancel);
    // An unreadable file or a cancel ends the call here. Only a file found missing or removed goes
    // on to the download.
    if (!check) return common::fail(check.error());
    if (check->whole()) {
      from_cache = true;
      if (from_load) {
        common::log::info(kTarget, "Integrity verified", {field("verify_ms", ms_since(verify_start))});
      } else {
        common::log::debug(kTarget, "model path resolved",
                           {field("path", path), field("resolve_ms", ms_since(start)), field("source", "cache")});
        common::log::info(kTarget, "model resolved", {field("resolve_ms", ms_since(start)), field("source", "cache")});
        report(observer, ModelLoadStage::Kind::FoundInCache);
      }
      return path;
    }
    // A file that vanished between exists and the check is merely missing, so it does not use up
    // the second fetch.
    if (check->verdict == ModelFileCheck::Verdict::Removed) {
      if (from_load) {
        common::log::info(kTarget, "Cached file failed integrity check — re-downloading",
                          {field("verify_ms", ms_since(verify_start))});
      }
      may_fetch_again = false;
    }
  }
  for (;;) {
    // Resolved anew on each pass, so a second fetch does not reuse the signed URL of the first.
    auto url = resolve_download_url(registry, entry);
    if (!url) return common::fail(url.error());
    common::log::info(kTarget, "Downloading model binary");
    const auto download_start = std::chrono::steady_clock::now();
    // A failed transfer is returned at once; the second fetch is only for a file that arrived and
    // then failed its check.
    if (auto got = download_model_binary(registry, *url, path, entry, observer); !got) {
      return common::fail(got.error());
    }
    if (from_load) common::log::info(kTarget, "Download complete", {field("download_ms", ms_since(download_start))});
    report(observer, ModelLoadStage::Kind::Downloaded);
    const auto verify_start = std::chrono::steady_clock::now();
    // Fresh depth ignores a record left by an earlier file at this path and gives the container
    // check the registry's keys.
    auto check = check_model_file(path, entry, registry.keys, CheckDepth::Fresh, registry.cancel);
    if (!check) return common::fail(check.error());
    if (check->whole()) {
      if (from_load) common::log::info(kTarget, "Integrity verified", {field("verify_ms", ms_since(verify_start))});
      from_cache = false;
      return path;
    }
    const common::Error why =
        check->why.value_or(registry_error::io("the downloaded file is gone"));  // Missing: another process took it
    // The second failure ends the loop, so it runs at most twice.
    if (!may_fetch_again) return common::fail(fetched_copy_failed(entry, why));
    may_fetch_again = false;
    common::log::info(kTarget, "Downloaded file failed its check — downloading it again");
  }
}

}  // namespace

common::Result<CachedModel> resolve_model_path(const RegistryRef& registry, const ModelEntry& entry,
                                               const StageObserver& observer) {
  const auto start = std::chrono::steady_clock::now();
  report(observer, ModelLoadStage::Kind::Resolving);
  common::log::info(kTarget, "resolving model", {field("model", entry.name)});
  bool from_cache = false;
  // Passing false for from_load selects the log lines and report order of a plain resolve.
  // from_cache is required by the call but not used here.
  auto path = ensure_cached(registry, entry, observer, false, start, from_cache);
  if (!path) return common::fail(path.error());
  return CachedModel{*path, clone_model_entry(entry)};
}

common::Result<PreparedWeights> load_model(const RegistryRef& registry, const ModelEntry& entry,
                                           const StageObserver& observer) {
  const auto start = std::chrono::steady_clock::now();
  report(observer, ModelLoadStage::Kind::Resolving);
  common::log::info(
      kTarget, "Resolving model",
      {field("model", entry.name), field("version", entry.version), field("size_mb", mib(entry.size_bytes))});
  bool from_cache = false;
  // from_cache is assigned only on success, and is read below only after the path has been tested.
  auto path = ensure_cached(registry, entry, observer, true, start, from_cache);
  if (!path) return common::fail(path.error());
  // Dereferences registry.keys, so callers of load_model must supply a key provider.
  // resolve_model_path can do without one, as check_model_file accepts null.
  auto weights = prepare_weights(*registry.keys, *path, entry, observer);
  if (!weights) return common::fail(weights.error());
  common::log::info(kTarget, "Model load complete",
                    {field("model", entry.name), field("total_ms", ms_since(start)),
                     field("source", from_cache ? "cache" : "cloud")});
  return weights;
}

}  // namespace ovri::models
