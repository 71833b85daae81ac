#include "velmora/fs/download/fetch.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/log.h"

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

  std::uint64_t resume_from = 0;
  if (stdfs::exists(part_path, ec)) {
    resume_from = stdfs::file_size(part_path, ec);
    if (ec) return io_error(fmt::format("read part file: {}", ec.message()));
  }

  common::http::ClientOptions client_options = options.client;
  client_options.user_agent = std::string(kDownloadUserAgent);
  common::http::Client client(client_options);
  common::http::Request request{.method = "GET", .url = job.url, .cancel = &cancel};
  for (const auto& [name, value] : job.headers) request.headers.emplace_back(name, value);
  if (resume_from > 0) {
    common::log::debug(kTarget, "resuming partial download", {field("resume_from", resume_from)});
    request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  }

  std::optional<DownloadError> failure;
  FilePtr file;
  std::optional<std::uint64_t> total;
  std::uint64_t so_far = 0, start_offset = 0;
  auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  bool cancelled = false;

  auto on_head = [&](const common::http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = DownloadError{
          DownloadError::Kind::Http,
          fmt::format("HTTP {} from {}", common::http::status_text(head.status), common::http::redact_url(job.url))};
      return false;
    }
    if (head.status == 206) {
      total = head.content_length ? std::optional(*head.content_length + resume_from) : std::nullopt;
      so_far = resume_from;
      file.reset(std::fopen(part_path.c_str(), "ab"));
      if (!file) {
        failure =
            DownloadError{DownloadError::Kind::Io,
                          fmt::format("open part file: {}", std::error_code(errno, std::generic_category()).message())};
        return false;
      }
    } else {
      total = head.content_length;
      if (!total && resume_from == 0) total = job.expected_size;
      so_far = 0;
      file.reset(std::fopen(part_path.c_str(), "wb"));
      if (!file) {
        failure = DownloadError{
            DownloadError::Kind::Io,
            fmt::format("create part file: {}", std::error_code(errno, std::generic_category()).message())};
        return false;
      }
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
      failure =
          DownloadError{DownloadError::Kind::Io,
                        fmt::format("write error: {}", std::error_code(errno, std::generic_category()).message())};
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
  if (!file) {
    // An empty body: the head was handled, the part file is open; nothing more to write.
    return io_error("create part file: not opened");
  }
  std::fflush(file.get());
  file.reset();

  stdfs::rename(part_path, final_path, ec);
  if (ec) return io_error(fmt::format("rename part→final: {}", ec.message()));
  const std::uint64_t elapsed = ms_between(start, std::chrono::steady_clock::now());
  common::log::info(kTarget, "download complete",
                    {field("bytes", so_far), field("elapsed_ms", elapsed), field("path", final_path)});
  const std::uint64_t speed = elapsed == 0 ? 0 : (so_far - start_offset) * 1000 / elapsed;
  if (progress) progress(so_far, total, speed);
  return FetchResult{so_far, elapsed};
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
