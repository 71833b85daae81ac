#include "velmora/fs/download/fetch.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/destination_lock.h"
#include "common/exact_body.h"
#include "common/log.h"
#include "common/part_validator.h"
#include "range_reply.h"

namespace velmora::fs::download {

namespace {

constexpr std::string_view kTarget = "velmora::fs::download::fetch";
constexpr int kAttempts = 4;
// How often a pause between attempts looks at the cancel signal.
constexpr auto kCancelLook = std::chrono::milliseconds(10);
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

std::optional<std::uint64_t> expected_size_of(const FetchJob& job) {
  return job.expected_size && *job.expected_size > 0 ? job.expected_size : std::nullopt;
}

// What every request of one attempt shares: the job, its files and the client.
struct Attempt {
  const FetchJob& job;
  const FetchOptions& options;
  const FetchProgressFn& progress;
  const std::atomic<bool>& cancel;
  stdfs::path final_path = download_file_name(job);
  stdfs::path part_path = part_file_name(job);
  std::string where = common::http::redact_url(job.url);  // the address in error texts
  common::http::Client client;
};

// One request of an attempt: what it asks, what the reply's head decided,
// and how far the body has filled the part file.
struct Transfer {
  // Asked: the part's size and the version of the file it holds.
  std::uint64_t resume_from = 0;
  std::optional<common::PartValidator> saved;
  std::optional<std::uint64_t> known_total;  // the file's size: the part's reply said it, else the job
  // Decided by the reply's head.
  Outcome outcome = Outcome::Streamed;
  std::string refusal;              // StartOver: why the reply did not fit
  std::uint64_t complete_size = 0;  // PartComplete: the part's size
  std::optional<DownloadError> failure;
  bool cancelled = false;
  // Written by the body.
  FilePtr file;
  std::optional<std::uint64_t> total;  // the total that progress reports carry
  common::http::BodyTally tally;       // the part's size, held to the size it must reach
  std::uint64_t start_offset = 0;      // the part's size when this request's body began
  std::chrono::steady_clock::time_point start, last_report;
};

std::expected<void, DownloadError> ensure_dest_dir(const FetchJob& job) {
  std::error_code ec;
  if (!stdfs::exists(job.dest_dir, ec)) {
    stdfs::create_directories(job.dest_dir, ec);
    if (ec) return io_error(fmt::format("create dir: {}", ec.message()));
  }
  return {};
}

// The resume point: the part file's size, when a validator ties it to a
// version of the file; else the request starts from the first byte.
std::expected<Transfer, DownloadError> plan_request(const Attempt& a) {
  Transfer t;
  std::error_code ec;
  if (stdfs::exists(a.part_path, ec)) {
    t.resume_from = stdfs::file_size(a.part_path, ec);
    if (ec) return io_error(fmt::format("read part file: {}", ec.message()));
  }
  if (t.resume_from > 0) {
    t.saved = common::read_part_validator(a.part_path);
    if (!t.saved) {
      common::log::info(kTarget, "part file without its validator; starting over",
                        {field("part_bytes", t.resume_from)});
      t.resume_from = 0;
    }
  }
  t.known_total = t.saved ? t.saved->total : std::nullopt;
  if (!t.known_total) t.known_total = expected_size_of(a.job);
  return t;
}

common::http::Request build_request(const Attempt& a, const Transfer& t) {
  common::http::Request request{.method = "GET", .url = a.job.url, .cancel = &a.cancel};
  for (const auto& [name, value] : a.job.headers) request.headers.emplace_back(name, value);
  if (t.resume_from > 0) {
    common::log::debug(kTarget, "resuming partial download", {field("resume_from", t.resume_from)});
    request.headers.emplace_back("Range", fmt::format("bytes={}-", t.resume_from));
    request.headers.emplace_back("If-Range", t.saved->validator);
  }
  return request;
}

// The reply's head decides: the part is complete already, the request must
// start over, the reply is refused, or the body goes into the part file (its
// end after the part's bytes, or the whole file from the first byte).
bool take_head(const Attempt& a, Transfer& t, const common::http::ResponseHead& head) {
  const std::string content_range = head.header("content-range");
  const std::string validator = validator_of(head);
  const RangeDecision decision =
      judge_range_reply({.resume_from = t.resume_from,
                         .known_total = t.known_total,
                         .expected_size = expected_size_of(a.job),
                         .validator = t.saved ? std::string_view(t.saved->validator) : std::string_view()},
                        {.status = head.status,
                         .content_length = head.content_length,
                         .content_range = content_range,
                         .validator = validator,
                         .ends_at_close = head.ends_at_close});
  switch (decision.verdict) {
    case RangeVerdict::PartComplete:
      t.outcome = Outcome::PartComplete;
      t.complete_size = *decision.total;
      return false;
    case RangeVerdict::StartOver:
      t.outcome = Outcome::StartOver;
      t.refusal = decision.why;
      return false;
    case RangeVerdict::Refused:
      t.failure = DownloadError{DownloadError::Kind::Http, fmt::format("{} from {}", decision.why, a.where)};
      return false;
    case RangeVerdict::BadStatus:
      t.failure = DownloadError{DownloadError::Kind::Http,
                                fmt::format("HTTP {} from {}", common::http::status_text(head.status), a.where)};
      return false;
    case RangeVerdict::Append:
      t.total = decision.total;
      t.tally = common::http::BodyTally(t.resume_from, decision.end);
      break;
    case RangeVerdict::Whole:
      t.total = decision.total;
      if (!t.total && t.resume_from == 0) t.total = a.job.expected_size;
      t.tally = common::http::BodyTally(0, decision.end);
      break;
  }
  // The rest of the part is appended; a body from the first byte starts it afresh.
  if (t.tally.size() > 0) {
    t.file.reset(std::fopen(a.part_path.c_str(), "ab"));
    if (!t.file) {
      t.failure = DownloadError{DownloadError::Kind::Io, fmt::format("open part file: {}", os_error(errno))};
      return false;
    }
  } else if (auto started = start_part(a.part_path, validator, t.total); started) {
    t.file = std::move(*started);
  } else {
    t.failure = started.error();
    return false;
  }
  t.start_offset = t.tally.size();
  t.start = std::chrono::steady_clock::now();
  t.last_report = t.start;
  return true;
}

// Writes one piece of the body, never a byte past the size the part must
// reach, and reports progress at most every `report_every`.
bool write_piece(const Attempt& a, Transfer& t, std::string_view piece) {
  if (a.cancel.load()) {
    std::fflush(t.file.get());
    t.cancelled = true;
    return false;
  }
  if (!t.tally.admit(piece.size())) {
    t.failure = DownloadError{DownloadError::Kind::Http,
                              fmt::format("stream error: the body runs past {} bytes", *t.tally.end())};
    return false;
  }
  if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), t.file.get()) != piece.size()) {
    t.failure = DownloadError{DownloadError::Kind::Io, fmt::format("write error: {}", os_error(errno))};
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - t.last_report >= a.options.report_every) {
    const double secs = std::chrono::duration<double>(now - t.start).count();
    const std::uint64_t speed =
        secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(t.tally.size() - t.start_offset) / secs) : 0;
    if (a.progress) a.progress(t.tally.size(), t.total, speed);
    t.last_report = now;
  }
  return true;
}

// A resumed request the reply did not fit: the part is emptied, so it never
// keeps bytes of one reply in front of another's.
std::expected<void, DownloadError> empty_part(const Attempt& a, const Transfer& t) {
  common::log::warn(kTarget, "resumed download does not fit its part file; starting over",
                    {field("reason", t.refusal)});
  std::error_code ec;
  stdfs::resize_file(a.part_path, 0, ec);
  if (ec) return io_error(fmt::format("create part file: {}", ec.message()));
  if (auto removed = common::remove_part_validator(a.part_path); !removed) {
    return io_error(fmt::format("create part file: {}", removed.error().message));
  }
  return {};
}

// The part becomes the final file, its validator goes, the last report goes out.
std::expected<FetchResult, DownloadError> rename_into_place(const Attempt& a, std::uint64_t bytes,
                                                            std::optional<std::uint64_t> total, std::uint64_t elapsed,
                                                            std::uint64_t speed) {
  std::error_code ec;
  stdfs::rename(a.part_path, a.final_path, ec);
  if (ec) return io_error(fmt::format("rename part→final: {}", ec.message()));
  forget_validator(a.part_path);
  common::log::info(kTarget, "download complete",
                    {field("bytes", bytes), field("elapsed_ms", elapsed), field("path", a.final_path)});
  if (a.progress) a.progress(bytes, total, speed);
  return FetchResult{bytes, elapsed};
}

// After the body: a cancel, a failure, or a body that did not reach the
// size it must have keep the part where it is; a complete one is renamed.
std::expected<FetchResult, DownloadError> finish_body(const Attempt& a, Transfer& t,
                                                      const common::Result<common::http::ResponseHead>& head) {
  if (t.cancelled || (a.cancel.load() && !t.failure)) {
    if (t.file) std::fflush(t.file.get());
    return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, {}});
  }
  if (t.failure) return std::unexpected(*t.failure);
  if (!head) {
    if (head.error().kind == common::http::kBody)
      return http_error(fmt::format("stream error: {}", head.error().message));
    return http_error(fmt::format("request failed: {}", head.error().message));
  }
  if (!t.file) return io_error("create part file: not opened");
  std::fflush(t.file.get());
  t.file.reset();
  // A body cut short is never renamed into place: the next attempt resumes
  // it (or starts over) like any broken transfer.
  if (!t.tally.complete()) {
    return http_error(fmt::format("stream error: the {} after {} of {} bytes",
                                  head->ends_at_close ? "connection closed" : "body ended", t.tally.size(),
                                  *t.tally.end()));
  }
  const std::uint64_t elapsed = ms_between(t.start, std::chrono::steady_clock::now());
  const std::uint64_t speed = elapsed == 0 ? 0 : (t.tally.size() - t.start_offset) * 1000 / elapsed;
  return rename_into_place(a, t.tally.size(), t.total, elapsed, speed);
}

// The pause between two attempts, cut short once `cancel` is raised.
void pause_unless_cancelled(std::chrono::steady_clock::duration delay, const std::atomic<bool>& cancel) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!cancel.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kCancelLook, until - now));
  }
}

common::http::ClientOptions download_client_options(const FetchOptions& options) {
  common::http::ClientOptions client = options.client;
  client.user_agent = std::string(download_user_agent());
  return client;
}

}  // namespace

std::expected<FetchResult, DownloadError> download_once(const FetchJob& job, const FetchOptions& options,
                                                        const FetchProgressFn& progress,
                                                        const std::atomic<bool>& cancel) {
  if (auto dir = ensure_dest_dir(job); !dir) return std::unexpected(dir.error());
  const Attempt a{.job = job,
                  .options = options,
                  .progress = progress,
                  .cancel = cancel,
                  .client = common::http::Client(download_client_options(options))};
  // Another road (or job) writing the same file goes first; a raised signal
  // ends the wait.
  auto turn = common::DestinationLock::acquire(a.final_path, cancel);
  if (!turn) return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, {}});

  // A resumed request that the reply does not fit ends in one fresh request.
  for (int round = 0;; ++round) {
    auto t = plan_request(a);
    if (!t) return std::unexpected(t.error());
    auto head = a.client.stream(
        build_request(a, *t), [&](const common::http::ResponseHead& h) { return take_head(a, *t, h); },
        [&](std::string_view piece) { return write_piece(a, *t, piece); });
    switch (t->outcome) {
      case Outcome::StartOver:
        if (auto emptied = empty_part(a, *t); !emptied) return std::unexpected(emptied.error());
        if (round == 0) continue;
        return http_error(fmt::format("the server does not resume {} as asked ({})", a.where, t->refusal));
      case Outcome::PartComplete:
        // An earlier transfer wrote the last byte but never renamed the part.
        return rename_into_place(a, t->complete_size, t->complete_size, 0, 0);
      case Outcome::Streamed:
        return finish_body(a, *t, head);
    }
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
      pause_unless_cancelled(delay, cancel);
    }
  }
}

}  // namespace velmora::fs::download
