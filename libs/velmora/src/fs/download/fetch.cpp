#include "velmora/fs/download/fetch.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/destination_lock.h"
#include "common/log.h"
#include "common/part_validator.h"
#include "range_reply.h"

namespace velmora::fs::download {

namespace {

constexpr std::string_view kTarget = "velmora::fs::download::fetch";
constexpr int kAttempts = 4;
using common::log::field;
namespace stdfs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::unexpected<DownloadError> http_error(std::string message) {
  return std::unexpected(DownloadError{DownloadError::Kind::Http, std::move(message)});
}
std::unexpected<DownloadError> io_error(std::string message) {
  return std::unexpected(DownloadError{DownloadError::Kind::Io, std::move(message)});
}

std::uint64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

std::string_view download_user_agent() {
#ifdef VELMORA_DOWNLOAD_SERVICE_URL
  static const std::string agent = std::string_view(VELMORA_DOWNLOAD_SERVICE_URL).empty()
                                       ? std::string("Anvra/0.1")
                                       : fmt::format("Anvra/0.1 ({})", VELMORA_DOWNLOAD_SERVICE_URL);
  return agent;
#else
  return "Anvra/0.1";
#endif
}

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::Cancelled:
      return "download cancelled";
  }
  return message;
}

stdfs::path download_file_name(const FetchJob& job) {
  if (job.filename) return job.dest_dir / *job.filename;
  std::string_view url = job.url;
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find('?'));
  return job.dest_dir / (last.empty() ? std::string("download") : std::string(last));
}

stdfs::path part_file_name(const FetchJob& job) {
  stdfs::path final_path = download_file_name(job);
  std::string name = final_path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  return final_path.parent_path() / fmt::format("{}.{}.part", stem, ext);
}

namespace {

// The validator a later If-Range may send: a strong ETag, else Last-Modified.
std::string validator_of(const common::http::ResponseHead& head) {
  std::string etag = head.header("etag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return head.header("last-modified");
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Empties (or creates) the part file for a reply that starts it, with the
// reply's validator beside it. The old validator goes first, so a part file
// never sits beside a validator of another reply; a reply without a validator
// leaves none, and its part cannot be resumed.
std::expected<FilePtr, DownloadError> start_part(const stdfs::path& part_path, const std::string& validator,
                                                 std::optional<std::uint64_t> total) {
  if (auto removed = common::remove_part_validator(part_path); !removed) {
    return std::unexpected(
        DownloadError{DownloadError::Kind::Io, fmt::format("create part file: {}", removed.error().message)});
  }
  FilePtr file(std::fopen(part_path.c_str(), "wb"));
  if (!file) {
    return std::unexpected(
        DownloadError{DownloadError::Kind::Io, fmt::format("create part file: {}", os_error(errno))});
  }
  if (!validator.empty()) {
    auto written = common::write_part_validator(part_path, {.validator = validator, .total = total});
    // A validator that cannot be written as text (never seen from a real
    // server) is as good as none.
    if (!written && written.error().kind != "invalid") {
      return std::unexpected(
          DownloadError{DownloadError::Kind::Io, fmt::format("create part file: {}", written.error().message)});
    }
  }
  return file;
}

// The part file is gone (renamed): its validator goes with it. A validator
// left behind is harmless, as every road that starts a part removes it first.
void forget_validator(const stdfs::path& part_path) {
  if (auto removed = common::remove_part_validator(part_path); !removed) {
    common::log::warn(kTarget, "cannot remove the validator of a finished part file",
                      {field("error", removed.error().message)});
  }
}

// How one request of an attempt ended, when it did not simply stream a body.
enum class Outcome { Streamed, PartComplete, StartOver };

}  // namespace

std::expected<FetchResult, DownloadError> download_once(const FetchJob& job, const FetchOptions& options,
                                                        const FetchProgressFn& progress,
                                                        const std::atomic<bool>& cancel) {
  std::error_code ec;
  if (!stdfs::exists(job.dest_dir, ec)) {
    stdfs::create_directories(job.dest_dir, ec);
    if (ec) return io_error(fmt::format("create dir: {}", ec.message()));
  }
  const stdfs::path final_path = download_file_name(job);
  const stdfs::path part_path = part_file_name(job);

  // Another road (or job) writing the same file goes first; a raised signal
  // ends the wait.
  auto turn = common::DestinationLock::acquire(final_path, cancel);
  if (!turn) return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, {}});

  common::http::ClientOptions client_options = options.client;
  client_options.user_agent = std::string(download_user_agent());
  common::http::Client client(client_options);
  const std::string where = common::http::redact_url(job.url);

  // A resumed request that the reply does not fit ends in one fresh request.
  for (int round = 0;; ++round) {
    std::uint64_t resume_from = 0;
    if (stdfs::exists(part_path, ec)) {
      resume_from = stdfs::file_size(part_path, ec);
      if (ec) return io_error(fmt::format("read part file: {}", ec.message()));
    }
    // A part resumes only as the version of the file it was started from;
    // without its validator nobody can tell which that is.
    std::optional<common::PartValidator> saved;
    if (resume_from > 0) {
      saved = common::read_part_validator(part_path);
      if (!saved) {
        common::log::info(kTarget, "part file without its validator; starting over",
                          {field("part_bytes", resume_from)});
        resume_from = 0;
      }
    }
    // The size the file must have: what the reply that started the part said,
    // else what the job was told beforehand.
    std::optional<std::uint64_t> known_total = saved ? saved->total : std::nullopt;
    if (!known_total && job.expected_size && *job.expected_size > 0) known_total = job.expected_size;

    common::http::Request request{.method = "GET", .url = job.url, .cancel = &cancel};
    for (const auto& [name, value] : job.headers) request.headers.emplace_back(name, value);
    if (resume_from > 0) {
      common::log::debug(kTarget, "resuming partial download", {field("resume_from", resume_from)});
      request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
      request.headers.emplace_back("If-Range", saved->validator);
    }

    std::optional<DownloadError> failure;
    Outcome outcome = Outcome::Streamed;
    std::string refusal;  // why the reply did not fit the resumed request
    std::uint64_t complete_size = 0;
    FilePtr file;
    std::optional<std::uint64_t> total;
    std::uint64_t so_far = 0, start_offset = 0;
    auto start = std::chrono::steady_clock::now();
    auto last_report = start;
    bool cancelled = false;
    // The part's size once the body is complete, when the reply or the job says it.
    std::optional<std::uint64_t> must_reach;

    auto on_head = [&](const common::http::ResponseHead& head) {
      const std::string content_range = head.header("content-range");
      const std::string validator = validator_of(head);
      const RangeDecision decision = judge_range_reply(
          {.resume_from = resume_from,
           .known_total = known_total,
           .expected_size = job.expected_size && *job.expected_size > 0 ? job.expected_size : std::nullopt,
           .validator = saved ? std::string_view(saved->validator) : std::string_view()},
          {.status = head.status,
           .content_length = head.content_length,
           .content_range = content_range,
           .validator = validator});
      switch (decision.verdict) {
        case RangeVerdict::PartComplete:
          outcome = Outcome::PartComplete;
          complete_size = *decision.total;
          return false;
        case RangeVerdict::StartOver:
          outcome = Outcome::StartOver;
          refusal = decision.why;
          return false;
        case RangeVerdict::Refused:
          failure = DownloadError{DownloadError::Kind::Http, fmt::format("{} from {}", decision.why, where)};
          return false;
        case RangeVerdict::BadStatus:
          failure = DownloadError{DownloadError::Kind::Http,
                                  fmt::format("HTTP {} from {}", common::http::status_text(head.status), where)};
          return false;
        case RangeVerdict::Append:
          total = decision.total;
          must_reach = decision.end;
          so_far = resume_from;
          if (resume_from > 0) {
            file.reset(std::fopen(part_path.c_str(), "ab"));
            if (!file) {
              failure = DownloadError{DownloadError::Kind::Io, fmt::format("open part file: {}", os_error(errno))};
              return false;
            }
          } else if (auto started = start_part(part_path, validator, total); started) {
            file = std::move(*started);
          } else {
            failure = started.error();
            return false;
          }
          break;
        case RangeVerdict::Whole:
          total = decision.total;
          if (!total && resume_from == 0) total = job.expected_size;
          must_reach = decision.end;
          // A body that only the close ends counts when it has the size the
          // job expects; without one nothing can tell a short body.
          if (!must_reach && head.ends_at_close && job.expected_size && *job.expected_size > 0) {
            must_reach = job.expected_size;
          }
          so_far = 0;
          if (auto started = start_part(part_path, validator, total); started) {
            file = std::move(*started);
          } else {
            failure = started.error();
            return false;
          }
          break;
      }
      start_offset = so_far;
      start = std::chrono::steady_clock::now();
      last_report = start;
      return true;
    };
    auto on_chunk = [&](std::string_view piece) {
      if (cancel.load()) {
        std::fflush(file.get());
        cancelled = true;
        return false;
      }
      if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
        failure = DownloadError{DownloadError::Kind::Io, fmt::format("write error: {}", os_error(errno))};
        return false;
      }
      so_far += piece.size();
      auto now = std::chrono::steady_clock::now();
      if (now - last_report >= options.report_every) {
        double secs = std::chrono::duration<double>(now - start).count();
        std::uint64_t speed =
            secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(so_far - start_offset) / secs) : 0;
        if (progress) progress(so_far, total, speed);
        last_report = now;
      }
      return true;
    };

    auto head = client.stream(request, on_head, on_chunk);
    if (outcome == Outcome::StartOver) {
      common::log::warn(kTarget, "resumed download does not fit its part file; starting over",
                        {field("reason", refusal)});
      // Never keep bytes of one reply in front of another's.
      stdfs::resize_file(part_path, 0, ec);
      if (ec) return io_error(fmt::format("create part file: {}", ec.message()));
      if (auto removed = common::remove_part_validator(part_path); !removed) {
        return io_error(fmt::format("create part file: {}", removed.error().message));
      }
      if (round == 0) continue;
      return http_error(fmt::format("the server does not resume {} as asked ({})", where, refusal));
    }
    if (outcome == Outcome::PartComplete) {
      // An earlier transfer wrote the last byte but never renamed the part.
      stdfs::rename(part_path, final_path, ec);
      if (ec) return io_error(fmt::format("rename part→final: {}", ec.message()));
      forget_validator(part_path);
      common::log::info(kTarget, "download complete",
                        {field("bytes", complete_size), field("elapsed_ms", 0), field("path", final_path)});
      if (progress) progress(complete_size, complete_size, 0);
      return FetchResult{complete_size, 0};
    }
    if (cancelled || (cancel.load() && !failure)) {
      if (file) std::fflush(file.get());
      return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, {}});
    }
    if (failure) return std::unexpected(*failure);
    if (!head) {
      if (head.error().kind == common::http::kBody)
        return http_error(fmt::format("stream error: {}", head.error().message));
      return http_error(fmt::format("request failed: {}", head.error().message));
    }
    if (!file) return io_error("create part file: not opened");
    std::fflush(file.get());
    file.reset();
    // A body cut short is never renamed into place: the next attempt resumes
    // it (or starts over) like any broken transfer.
    if (must_reach && so_far != *must_reach) {
      return http_error(fmt::format("stream error: the {} after {} of {} bytes",
                                    head->ends_at_close ? "connection closed" : "body ended", so_far, *must_reach));
    }

    stdfs::rename(part_path, final_path, ec);
    if (ec) return io_error(fmt::format("rename part→final: {}", ec.message()));
    forget_validator(part_path);
    const std::uint64_t elapsed = ms_between(start, std::chrono::steady_clock::now());
    common::log::info(kTarget, "download complete",
                      {field("bytes", so_far), field("elapsed_ms", elapsed), field("path", final_path)});
    const std::uint64_t speed = elapsed == 0 ? 0 : (so_far - start_offset) * 1000 / elapsed;
    if (progress) progress(so_far, total, speed);
    return FetchResult{so_far, elapsed};
  }
}

std::expected<FetchResult, DownloadError> download_with_retry(const FetchJob& job, const FetchOptions& options,
                                                              const FetchProgressFn& progress,
                                                              const std::atomic<bool>& cancel) {
  for (int attempt = 0;; ++attempt) {
    if (cancel.load()) return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, {}});
    auto r = download_once(job, options, progress, cancel);
    if (r || r.error().kind == DownloadError::Kind::Cancelled) return r;
    if (attempt == kAttempts - 1) return r;
    const auto delay = std::chrono::seconds(1LL << attempt);
    common::log::warn(kTarget, "download failed, retrying",
                      {field("attempt", attempt + 1), field("max", kAttempts - 1), field("delay_secs", delay.count()),
                       field("error", r.error().display())});
    if (options.sleep) {
      options.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

}  // namespace velmora::fs::download
