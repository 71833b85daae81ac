// The resumable fetch against Debian's nginx (TLS, HTTP/2, byte ranges,
// secure_link) and a cpp-httplib fake for chunked and dropped bodies.
#include "velmora/fs/download/fetch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <sstream>
#include <thread>

#include "common/destination_lock.h"
#include "test_support/process.h"
#include "velmora/fs/download/download_manager.h"

#include "download_servers.h"
#include "net_support/fake_api.h"
#include "net_support/raw_tls_server.h"

namespace {

namespace fs = std::filesystem;

using namespace velmora::fs::download;
using namespace download_test;

struct Report {
  std::uint64_t bytes;
  std::optional<std::uint64_t> total;
  std::uint64_t speed;
};

class FetchTest : public Servers {
 protected:
  // nginx writes its log line after the reply has gone out: wait for it.
  static std::vector<std::string> access_lines(size_t at_least, const net_support::NginxServer* server = nginx_) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      lines.clear();
      std::string log = server->access_log();
      for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
      }
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }
  static size_t requests_so_far(const net_support::NginxServer* server = nginx_) {
    return access_lines(0, server).size();
  }
  // "path status range" of the `count` requests after the first `seen`, one a
  // line, each path without its query.
  static std::string requests_since(size_t seen, size_t count, const net_support::NginxServer* server = nginx_) {
    auto lines = access_lines(seen + count, server);
    std::string out;
    for (size_t i = seen; i < lines.size(); ++i) {
      // "HTTP/2.0 GET /path 206 bytes=1000- "agent""
      std::istringstream in(lines[i]);
      std::string protocol, method, path, status, range;
      in >> protocol >> method >> path >> status >> range;
      if (!out.empty()) out += "\n";
      out += path.substr(0, path.find('?')) + " " + status + " " + range;
    }
    return out;
  }

  // A query that marks the requests of one transfer in nginx's log.
  static std::string fresh_tag() {
    static int n = 0;
    return "?t=" + std::to_string(++n);
  }
  // "path status range" of the requests whose address ends in `tag`, one a
  // line, once `count` of them are in the log (the tag left out).
  static std::string requests_tagged(const std::string& tag, size_t count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      out.clear();
      size_t found = 0;
      for (const auto& line : access_lines(0)) {
        std::istringstream in(line);
        std::string protocol, method, path, status, range;
        in >> protocol >> method >> path >> status >> range;
        if (!path.ends_with(tag)) continue;
        if (!out.empty()) out += "\n";
        out += path.substr(0, path.size() - tag.size()) + " " + status + " " + range;
        ++found;
      }
      if (found >= count || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  FetchOptions options() {
    return {.client = client(), .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); }};
  }
  FetchProgressFn recorder() {
    return [this](std::uint64_t b, std::optional<std::uint64_t> t, std::uint64_t s) { reports.push_back({b, t, s}); };
  }
  std::vector<long long> sleeps;
  std::vector<Report> reports;
  std::atomic<bool> cancel{false};
};

TEST(FetchNames, FinalAndPartNames) {
  struct Row {
    std::string url;
    std::optional<std::string> filename;
    std::string final_name, part_name;
  };
  const Row rows[] = {
      {"https://h/a/model.quib?md5=x&e=1", std::nullopt, "model.quib", "model.quib.part"},
      {"https://h/a/", std::nullopt, "download", "download..part"},
      {"https://h/a/x.bin#frag", std::nullopt, "x.bin#frag", "x.bin#frag.part"},
      {"https://h/a/x", std::string("given.tar.gz"), "given.tar.gz", "given.tar.gz.part"},
      {"https://h/a/x", std::string(".hidden"), ".hidden", ".hidden..part"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    FetchJob job{.url = row.url, .dest_dir = "/d", .filename = row.filename};
    EXPECT_EQ(download_file_name(job), std::filesystem::path("/d") / row.final_name);
    EXPECT_EQ(part_file_name(job), std::filesystem::path("/d") / row.part_name);
  }
}

TEST_F(FetchTest, ResumesWithARangeAndAppendsThe206) {
  const auto dest = work / "models";
  write_part(dest / "model.quib.part", pattern(1000), etag("/model.quib"));
  FetchJob job{.url = url("/model.quib") + "?sig=abc", .dest_dir = dest};
  auto r = download_with_retry(job, options(), recorder(), cancel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bytes, 1500u);
  EXPECT_EQ(read_file(dest / "model.quib"), pattern(1500));
  EXPECT_FALSE(fs::exists(dest / "model.quib.part"));
  EXPECT_FALSE(fs::exists(dest / "model.quib.part.validator"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().bytes, 1500u);
  EXPECT_EQ(reports.back().total, 1500u);
  // nginx writes its log line after the reply has gone out.
  const std::string line = "GET /model.quib?sig=abc 206 bytes=1000- \"Anvra/0.1\"";
  std::string log = nginx_->access_log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx_->access_log();
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(FetchTest, AServerThatIgnoresTheRangeStartsOver) {
  const auto dest = work / "models";
  write_part(dest / "model.quib.part", std::string(1000, 'X'), etag("/whole/model.quib"));
  FetchJob job{.url = url("/whole/model.quib"), .dest_dir = dest};
  auto r = download_with_retry(job, options(), recorder(), cancel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bytes, 1500u);
  EXPECT_EQ(read_file(dest / "model.quib"), pattern(1500));
  EXPECT_EQ(reports.back().total, 1500u);
}

TEST_F(FetchTest, StatusFailuresRetryOnTheScheduleAndKeepThePartFile) {
  struct Row {
    const char* name;
    std::string path;
    std::string part;  // part file content before the fetch
    std::string error;
  };
  const Row rows[] = {
      {"missing file: 404", "/nothing.quib", "", "HTTP error: HTTP 404 Not Found from " + url("/nothing.quib")},
      {"missing file with a part: 404", "/nothing.quib", pattern(700),
       "HTTP error: HTTP 404 Not Found from " + url("/nothing.quib")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sleeps.clear();
    test_support::TempDir d;
    if (!row.part.empty()) write_file(d / (fs::path(row.path).filename().string() + ".part"), row.part);
    FetchJob job{.url = url(row.path), .dest_dir = d.path()};
    auto r = download_with_retry(job, options(), recorder(), cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), row.error);
    EXPECT_EQ(sleeps, (std::vector<long long>{1000, 2000, 4000}));
    if (!row.part.empty()) {
      EXPECT_EQ(read_file(part_file_name(job)), row.part);
    } else {
      EXPECT_FALSE(fs::exists(part_file_name(job)));
    }
  }
}

// Every way a resumed request can go, against nginx: each ends with the
// file's exact bytes, never with bytes of two replies stitched together.
TEST_F(FetchTest, ResumedPartFilesEndWithTheExactFile) {
  struct Row {
    const char* name;
    std::string path;
    std::string part;                       // the part file before the fetch
    bool validator;                         // the part file has nginx's validator beside it
    std::optional<std::uint64_t> expected;  // the size the job knows beforehand
    std::string log;                        // the requests nginx saw, in order
  };
  const Row rows[] = {
      {"a part of the right bytes: 206", "/model.quib", pattern(1000), true, 1500, "/model.quib 206 bytes=1000-"},
      {"a complete part: 416 completes it", "/model.quib", pattern(1500), true, 1500, "/model.quib 416 bytes=1500-"},
      {"an oversized part: 416, then from the start", "/model.quib", pattern(1500) + std::string(500, 'X'), true, 1500,
       "/model.quib 416 bytes=2000-\n/model.quib 200 -"},
      {"a server that ignores the range: 200", "/whole/model.quib", std::string(1000, 'X'), true, std::nullopt,
       "/whole/model.quib 200 bytes=1000-"},
      {"a part without its validator: from the first byte", "/model.quib", pattern(1000), false, 1500,
       "/model.quib 200 -"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reports.clear();
    test_support::TempDir d;
    const std::string tag = fresh_tag();
    FetchJob job{.url = url(row.path) + tag, .dest_dir = d.path(), .expected_size = row.expected};
    write_part(part_file_name(job), row.part, row.validator ? etag(row.path) : std::string());
    auto r = download_with_retry(job, options(), recorder(), cancel);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->bytes, 1500u);
    EXPECT_EQ(read_file(download_file_name(job)), pattern(1500));
    EXPECT_FALSE(fs::exists(part_file_name(job)));
    EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
    EXPECT_EQ(requests_tagged(tag, std::count(row.log.begin(), row.log.end(), '\n') + 1), row.log);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes, 1500u);
    EXPECT_EQ(reports.back().total, 1500u);
  }
  EXPECT_TRUE(sleeps.empty());
}

// Replies that cannot be the file the job wants fail every attempt, whatever
// the part holds: a 416 naming a size the job does not expect, and a 204.
TEST_F(FetchTest, RepliesThatCannotBeTheFileFail) {
  struct Row {
    const char* name;
    std::string path;
    std::string part;                         // the part file before the fetch ("": none)
    std::optional<std::uint64_t> part_total;  // the size its validator names
    std::optional<std::uint64_t> expected;    // the size the job knows beforehand
    std::string result;                       // "" for success, else the error before the address
    std::string log;                          // the requests nginx saw, one attempt a line
    std::vector<long long> sleeps;            // the pauses between attempts (ms)
  };
  const std::vector<long long> three = {1000, 2000, 4000};
  const Row rows[] = {
      {"416 naming 1500 bytes for a job of 2000", "/model.quib", pattern(1500), std::nullopt, 2000,
       "HTTP error: 416 with Content-Range \"bytes */1500\" for a 2000-byte file from ",
       "/model.quib 416 bytes=1500-\n/model.quib 416 bytes=1500-\n/model.quib 416 bytes=1500-\n"
       "/model.quib 416 bytes=1500-",
       three},
      {"416 naming the size the part started with, for a job of 2000", "/model.quib", pattern(1500), 1500, 2000,
       "HTTP error: 416 with Content-Range \"bytes */1500\" for a 2000-byte file from ",
       "/model.quib 416 bytes=1500-\n/model.quib 416 bytes=1500-\n/model.quib 416 bytes=1500-\n"
       "/model.quib 416 bytes=1500-",
       three},
      {"416 naming 1500 bytes for a job of 1500",
       "/model.quib",
       pattern(1500),
       1500,
       1500,
       "",
       "/model.quib 416 bytes=1500-",
       {}},
      {"204 No Content for a job of 1500", "/empty/model.quib", "", std::nullopt, 1500,
       "HTTP error: HTTP 204 No Content from ",
       "/empty/model.quib 204 -\n/empty/model.quib 204 -\n/empty/model.quib 204 -\n/empty/model.quib 204 -", three},
      {"204 No Content for a job of unknown size", "/empty/model.quib", "", std::nullopt, std::nullopt,
       "HTTP error: HTTP 204 No Content from ",
       "/empty/model.quib 204 -\n/empty/model.quib 204 -\n/empty/model.quib 204 -\n/empty/model.quib 204 -", three},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sleeps.clear();
    reports.clear();
    test_support::TempDir d;
    const std::string tag = fresh_tag();
    FetchJob job{.url = url(row.path) + tag, .dest_dir = d.path(), .expected_size = row.expected};
    if (!row.part.empty()) write_part(part_file_name(job), row.part, etag(row.path), row.part_total);
    auto r = download_with_retry(job, options(), recorder(), cancel);
    EXPECT_EQ(requests_tagged(tag, std::count(row.log.begin(), row.log.end(), '\n') + 1), row.log);
    EXPECT_EQ(sleeps, row.sleeps);
    if (row.result.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->bytes, row.part.size());
      EXPECT_EQ(read_file(download_file_name(job)), row.part);
      EXPECT_FALSE(fs::exists(part_file_name(job)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.result + url(row.path) + "?…");
      EXPECT_FALSE(fs::exists(download_file_name(job)));
      EXPECT_TRUE(reports.empty());
      // The part stays as it was (none is made for a reply without the file).
      EXPECT_EQ(fs::exists(part_file_name(job)), !row.part.empty());
      if (!row.part.empty()) {
        EXPECT_EQ(read_file(part_file_name(job)), row.part);
      }
    }
  }
}

// The validator of the reply that started a part file stays beside it, so a
// later transfer (another job, after a cancel or a restart: nothing is kept in
// memory) asks for the rest with If-Range: nginx sends the rest of the same
// file and the whole of a changed one. A part whose validator is lost starts
// over.
TEST_F(FetchTest, ALaterTransferResumesOnlyTheFileThePartWasStartedFrom) {
  struct Row {
    const char* name;
    bool change;          // the file changes (same size, other bytes, later time) between the transfers
    bool lose_validator;  // the validator file is gone before the second transfer
    std::string reply;    // nginx's status and the Range header of the second transfer's request ("{kept}": the part)
  };
  const Row rows[] = {
      {"the same file: the rest", false, false, "206 bytes={kept}-"},
      {"a changed file: the whole new file", true, false, "200 bytes={kept}-"},
      {"the same file, validator lost: from the first byte", false, true, "200 -"},
      {"a changed file, validator lost: from the first byte", true, true, "200 -"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/later-" + std::to_string(n++) + ".bin";
    write_file(www() / path.substr(1), pattern(300000));
    test_support::TempDir d;
    const std::string tag = fresh_tag();
    FetchJob job{.url = url(path) + tag, .dest_dir = d.path(), .expected_size = 300000};
    FetchOptions o = options();
    o.report_every = std::chrono::milliseconds(0);
    cancel = false;
    auto first = download_with_retry(
        job, o, [&](std::uint64_t, std::optional<std::uint64_t>, std::uint64_t) { cancel = true; }, cancel);
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, DownloadError::Kind::Cancelled);
    const auto kept = fs::file_size(part_file_name(job));
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 300000u);
    EXPECT_EQ(common::read_part_validator(part_file_name(job)),
              (common::PartValidator{.validator = etag(path), .total = 300000}));

    std::string now = pattern(300000);
    if (row.change) {
      std::reverse(now.begin(), now.end());
      write_file(www() / path.substr(1), now);
      fs::last_write_time(www() / path.substr(1), fs::last_write_time(www() / path.substr(1)) + std::chrono::hours(1));
    }
    if (row.lose_validator) fs::remove(common::part_validator_path(part_file_name(job)));
    cancel = false;
    auto second = download_with_retry(job, options(), recorder(), cancel);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->bytes, 300000u);
    EXPECT_TRUE(read_file(download_file_name(job)) == now) << "the file holds bytes of another version";
    std::string reply = row.reply;
    if (auto at = reply.find("{kept}"); at != std::string::npos) reply.replace(at, 6, std::to_string(kept));
    // The first transfer's request, then the second's.
    EXPECT_EQ(requests_tagged(tag, 2), path + " 200 -\n" + path + " " + reply);
    EXPECT_FALSE(fs::exists(part_file_name(job)));
    EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
  }
  EXPECT_TRUE(sleeps.empty());
}

// A cancel that comes after the last byte leaves a complete part file; the
// next fetch completes it without downloading it again.
TEST_F(FetchTest, ACancelAfterTheLastByteIsCompletedByTheNextFetch) {
  FetchJob job{.url = url("/model.quib"), .dest_dir = work.path(), .expected_size = 1500};
  FetchOptions o = options();
  o.report_every = std::chrono::milliseconds(0);
  const size_t before = requests_so_far();
  auto first = download_with_retry(
      job, o,
      [&](std::uint64_t bytes, std::optional<std::uint64_t>, std::uint64_t) {
        if (bytes == 1500) cancel = true;
      },
      cancel);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "download cancelled");
  EXPECT_EQ(read_file(part_file_name(job)), pattern(1500));
  EXPECT_FALSE(fs::exists(download_file_name(job)));

  cancel = false;
  const size_t seen = access_lines(before + 1).size();  // the first transfer's line is written
  auto second = download_with_retry(job, options(), recorder(), cancel);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->bytes, 1500u);
  EXPECT_EQ(read_file(download_file_name(job)), pattern(1500));
  EXPECT_FALSE(fs::exists(part_file_name(job)));
  EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
  EXPECT_EQ(requests_since(seen, 1), "/model.quib 416 bytes=1500-");
  EXPECT_TRUE(sleeps.empty());
}

// While a fetch writes a part file it holds the destination's lock, which the
// direct model download takes too; a fetch that finds it taken waits, and a
// raised signal ends the wait without a request.
TEST_F(FetchTest, AFetchHoldsTheDestinationLockAndWaitsForIt) {
  FetchOptions o = options();
  o.report_every = std::chrono::milliseconds(0);
  FetchJob job{.url = url("/model.quib"), .dest_dir = work.path()};
  const size_t before = requests_so_far();
  std::vector<bool> free_while_writing;
  auto r = download_with_retry(
      job, o,
      [&](std::uint64_t, std::optional<std::uint64_t>, std::uint64_t) {
        free_while_writing.push_back(std::async(std::launch::async, [&] {
                                       return common::DestinationLock::try_acquire(download_file_name(job)).has_value();
                                     }).get());
      },
      cancel);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(free_while_writing.empty());
  EXPECT_EQ(std::count(free_while_writing.begin(), free_while_writing.end(), true), 0);

  FetchJob other{.url = url("/model.quib"), .dest_dir = work / "other"};
  auto held = common::DestinationLock::acquire(download_file_name(other));
  const size_t seen = access_lines(before + 1).size();  // the first download's line is written
  std::atomic<int> tid{0};
  std::optional<std::expected<FetchResult, DownloadError>> gave_up;
  std::thread waiting([&] {
    tid = test_support::current_thread_id();
    gave_up = download_with_retry(other, options(), recorder(), cancel);
  });
  // The fetch sleeps only while it waits for the lock (it sends nothing before).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((tid.load() == 0 || test_support::thread_state(tid) != 'S') && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  cancel = true;
  waiting.join();
  ASSERT_TRUE(gave_up);
  ASSERT_FALSE(*gave_up);
  EXPECT_EQ(gave_up->error().display(), "download cancelled");
  EXPECT_FALSE(fs::exists(part_file_name(other)));
  EXPECT_EQ(requests_so_far(), seen);
}

TEST_F(FetchTest, CancellationStopsBetweenChunksWithoutRetry) {
  FetchOptions o = options();
  o.report_every = std::chrono::milliseconds(0);
  FetchJob job{.url = url("/big.bin"), .dest_dir = work.path()};
  auto r = download_with_retry(
      job, o,
      [&](std::uint64_t b, std::optional<std::uint64_t> t, std::uint64_t s) {
        reports.push_back({b, t, s});
        cancel = true;
      },
      cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "download cancelled");
  EXPECT_TRUE(sleeps.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(fs::file_size(part_file_name(job)), reports[0].bytes);
  EXPECT_LT(reports[0].bytes, 4u << 20);
  EXPECT_FALSE(fs::exists(download_file_name(job)));
}

TEST_F(FetchTest, SignedAddressesWorkAndNeverReachErrorTexts) {
  const long long expires = static_cast<long long>(std::time(nullptr)) + 600;
  FetchJob good{.url = signed_url("/signed/model.quib", expires), .dest_dir = work / "ok"};
  auto r = download_with_retry(good, options(), recorder(), cancel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(work / "ok" / "model.quib"), pattern(1500));

  FetchJob forged{.url = url("/signed/model.quib") + "?md5=AAAAAAAAAAAAAAAAAAAAAA&expires=" + std::to_string(expires),
                  .dest_dir = work / "bad"};
  auto bad = download_with_retry(forged, options(), recorder(), cancel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "HTTP error: HTTP 403 Forbidden from " + url("/signed/model.quib") + "?…");

  FetchJob expired{.url = signed_url("/signed/model.quib", expires - 3600), .dest_dir = work / "old"};
  auto old = download_with_retry(expired, options(), recorder(), cancel);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().display(), "HTTP error: HTTP 410 Gone from " + url("/signed/model.quib") + "?…");
}

// Bodies from fakes on 127.0.0.1 over TLS: a 1500-byte file, its version "v1".
class FetchBodies : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  const std::string file = pattern(1500);
  const std::string v1 = "ETag: \"v1\"";
};

// The real pauses between attempts (1, 2 and 4 seconds) end on a cancel: the
// fetch returns at once, whether the cancel finds it in the pause or in the
// attempt before it; and the manager's end (the program's exit) cancels its
// transfer in a pause the same way.
TEST_F(FetchBodies, ACancelEndsThePauseBetweenAttempts) {
  using net_support::RawTlsServer;
  RawTlsServer busy(ca, [](const net_support::Recorded&) {
    return RawTlsServer::reply(503, "Service Unavailable", {}, "try later");
  });
  auto answered = [&busy](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (busy.requests().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return busy.requests().size() >= n;
  };
  const FetchOptions real_pauses{.client = {.ca_file = ca.ca_cert.string()}};

  std::atomic<bool> cancel{false};
  FetchJob job{.url = busy.base_url() + "/model.quib", .dest_dir = dir / "f"};
  auto fetched = std::async(std::launch::async, [&] { return download_with_retry(job, real_pauses, {}, cancel); });
  ASSERT_TRUE(answered(2));  // after the first pause: the second lasts two seconds
  const auto raised = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - raised;
  auto r = fetched.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "download cancelled");
  EXPECT_EQ(busy.requests().size(), 2u);
  EXPECT_LT(took, std::chrono::seconds(1));

  auto manager = std::make_unique<DownloadManager>(real_pauses);
  manager->enqueue_download(busy.base_url() + "/model.quib", dir / "m", std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(answered(4));  // its second attempt: again a pause of two seconds
  const auto ending = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(1));
  EXPECT_EQ(busy.requests().size(), 4u);
}

TEST_F(FetchBodies, ChunkedBodyOfTheExpectedSizeReportsItAndADroppedBodyIsAStreamError) {
  net_support::FakeApi api(ca);
  api.on("GET", "/chunked.bin", [](const net_support::Recorded&) {
    return net_support::Answer{.body = pattern(2048), .content_type = "application/octet-stream", .chunked = true};
  });
  api.on("GET", "/dropped.bin", [](const net_support::Recorded&) {
    return net_support::Answer{.body = pattern(2000), .content_type = "application/octet-stream", .drop_after = true};
  });
  std::vector<std::optional<std::uint64_t>> totals;
  std::vector<long long> sleeps;
  FetchOptions options{.client = {.ca_file = ca.ca_cert.string()},
                       .sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d.count()); }};
  std::atomic<bool> cancel{false};
  FetchJob chunked{.url = api.base_url() + "/chunked.bin", .dest_dir = dir / "c", .expected_size = 2048};
  auto r = download_with_retry(
      chunked, options, [&](std::uint64_t, std::optional<std::uint64_t> t, std::uint64_t) { totals.push_back(t); },
      cancel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bytes, 2048u);
  EXPECT_EQ(read_file(dir / "c" / "chunked.bin"), pattern(2048));
  ASSERT_EQ(totals.size(), 1u);  // a short body gets only the final report
  EXPECT_EQ(totals[0], 2048u);

  FetchJob dropped{.url = api.base_url() + "/dropped.bin", .dest_dir = dir / "d"};
  auto d = download_with_retry(dropped, options, {}, cancel);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display().rfind("HTTP error: ", 0), 0u);
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "d" / "dropped.bin"));
  EXPECT_GT(fs::file_size(part_file_name(dropped)), 0u);
}

// One download with retries against a TLS fake that answers a request with
// a Range header with `range_reply` and any other with `plain_reply`. The
// part file (of version "v1") holds `part` before the transfer, unless empty.
struct RawFetch {
  FetchJob job;
  std::string address;  // the job's address
  std::expected<FetchResult, DownloadError> result;
  std::vector<std::string> requests;  // "{Range} | {If-Range}" of each request received
  std::vector<long long> sleeps;      // the pauses between attempts (ms)
};

RawFetch fetch_from(const net_support::TestCa& ca, net_support::RawTlsServer::StreamHandler handler,
                    const fs::path& dest_dir, const std::string& part, std::optional<std::uint64_t> expected_size) {
  net_support::RawTlsServer server(ca, std::move(handler));
  const std::string address = server.base_url() + "/model.quib";
  FetchJob job{.url = address, .dest_dir = dest_dir, .expected_size = expected_size};
  if (!part.empty()) write_part(part_file_name(job), part, "\"v1\"");
  std::vector<long long> sleeps;
  FetchOptions options{.client = {.ca_file = ca.ca_cert.string()},
                       .sleep = [&](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); }};
  std::atomic<bool> cancel{false};
  auto result = download_with_retry(job, options, {}, cancel);
  std::vector<std::string> requests;
  for (const auto& req : server.requests()) requests.push_back(req.header("range") + " | " + req.header("if-range"));
  return {std::move(job), address, std::move(result), std::move(requests), std::move(sleeps)};
}

RawFetch fetch_from_raw_server(const net_support::TestCa& ca, const std::string& plain_reply,
                               const std::string& range_reply, const fs::path& dest_dir, const std::string& part,
                               std::optional<std::uint64_t> expected_size) {
  return fetch_from(
      ca,
      [&](const net_support::Recorded& r, net_support::RawTlsServer::Writer& out) {
        out.write(r.header("range").empty() ? plain_reply : range_reply);
      },
      dest_dir, part, expected_size);
}

// Bodies that only the close of the connection ends (HTTP/1.1 without a
// length or chunked coding), from a TLS fake that writes them byte for byte:
// a body that stops before the size the job expects, or before the end its
// Content-Range names, is never renamed into place.
TEST_F(FetchBodies, ABodyCutShortIsNeverRenamedIntoPlace) {
  using net_support::RawTlsServer;
  struct Row {
    const char* name;
    std::string part;                       // the part file (of version "v1") before the transfer
    std::optional<std::uint64_t> expected;  // the size the job knows beforehand
    std::string plain_reply;                // the answer to a request without a range
    std::string range_reply;                // the answer to a request with one
    std::string result;                     // "" for success, else the error
    std::string content;                    // success: the final file; failure: the part file
    std::vector<std::string> requests;      // "{Range} | {If-Range}" of each request received
    std::vector<long long> sleeps;          // the pauses between attempts (ms)
  };
  const std::string plain = " | ";
  const Row rows[] = {
      {"closed after 700 of the 1500 expected bytes",
       "",
       1500,
       RawTlsServer::reply_until_close(200, "OK", {}, file.substr(0, 700)),
       "",
       "HTTP error: stream error: the connection closed after 700 of 1500 bytes",
       file.substr(0, 700),
       {plain, plain, plain, plain},
       {1000, 2000, 4000}},
      {"closed after 700 of 1500 bytes, the rest by range on the next attempt",
       "",
       1500,
       RawTlsServer::reply_until_close(200, "OK", {v1}, file.substr(0, 700)),
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 700-1499/1500"}, file.substr(700)),
       "",
       file,
       {plain, "bytes=700- | \"v1\""},
       {1000}},
      {"closed after all 1500 expected bytes",
       "",
       1500,
       RawTlsServer::reply_until_close(200, "OK", {}, file),
       "",
       "",
       file,
       {plain},
       {}},
      {"206 closed before the end of its range",
       file.substr(0, 1000),
       1500,
       RawTlsServer::reply(200, "OK", {v1}, file),
       RawTlsServer::reply_until_close(206, "Partial Content", {v1, "Content-Range: bytes 1000-1499/1500"},
                                       file.substr(1000, 300)),
       "",
       file,
       {"bytes=1000- | \"v1\"", "bytes=1300- | \"v1\"", plain},
       {1000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir d;
    const auto fetch = fetch_from_raw_server(ca, row.plain_reply, row.range_reply, d.path(), row.part, row.expected);
    const auto& [job, address, r, requests, sleeps] = fetch;
    EXPECT_EQ(requests, row.requests);
    EXPECT_EQ(sleeps, row.sleeps);
    if (row.result.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->bytes, row.content.size());
      EXPECT_TRUE(read_file(download_file_name(job)) == row.content) << "short or wrong bytes";
      EXPECT_FALSE(fs::exists(part_file_name(job)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.result);
      EXPECT_FALSE(fs::exists(download_file_name(job)));
      EXPECT_TRUE(read_file(part_file_name(job)) == row.content) << "the part keeps what arrived";
    }
  }
}

// Replies to a resumed request that real servers rarely send, from a TLS fake
// that writes them byte for byte: each one that does not continue the part
// exactly (the same version of the file, from the part's end to the file's)
// empties it and the attempt starts over with a plain request. The part holds
// the first 1000 bytes of version "v1".
TEST(FetchRanges, RangeRepliesThatDoNotFitStartOver) {
  using net_support::RawTlsServer;
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  const std::string file = pattern(1500);
  std::string changed = file;
  std::reverse(changed.begin(), changed.end());
  struct Row {
    const char* name;
    std::string range_reply;            // the answer to "Range: bytes=1000-"
    std::string plain_reply;            // the answer to a request without a range
    std::string result;                 // "" for success, else the error (then the address)
    std::string content;                // the final file on success
    std::vector<std::string> requests;  // "{Range} | {If-Range}" of each request received
  };
  const std::string v1 = "ETag: \"v1\"", v2 = "ETag: \"v2\"";
  const std::string whole = RawTlsServer::reply(200, "OK", {v1}, file);
  const std::string resumed = "bytes=1000- | \"v1\"", plain = " | ";
  const std::vector<std::string> twice = {resumed, plain};
  const Row rows[] = {
      {"the fitting 206",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 1000-1499/1500"}, file.substr(1000)),
       whole,
       "",
       file,
       {resumed}},
      {"206 of a changed file of the same size (another ETag)",
       RawTlsServer::reply(206, "Partial Content", {v2, "Content-Range: bytes 1000-1499/1500"}, changed.substr(1000)),
       RawTlsServer::reply(200, "OK", {v2}, changed), "", changed, twice},
      {"206 without a validator",
       RawTlsServer::reply(206, "Partial Content", {"Content-Range: bytes 1000-1499/1500"}, file.substr(1000)), whole,
       "", file, twice},
      {"206 from the first byte",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 0-1499/1500"}, file), whole, "", file,
       twice},
      {"206 of another total",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 1000-1999/2000"}, std::string(1000, 'N')),
       whole, "", file, twice},
      {"206 of an unknown total, past the size the job expects",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 1000-1999/*"}, std::string(1000, 'N')),
       whole, "", file, twice},
      {"206 that stops short of the end",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 1000-1199/1500"}, file.substr(1000, 200)),
       whole, "", file, twice},
      {"206 without a Content-Range", RawTlsServer::reply(206, "Partial Content", {v1}, file.substr(1000)), whole, "",
       file, twice},
      {"416 without a total", RawTlsServer::reply(416, "Range Not Satisfiable", {v1}, ""), whole, "", file, twice},
      {"a 206 even to a plain request",
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 0-1499/1500"}, file),
       RawTlsServer::reply(206, "Partial Content", {v1, "Content-Range: bytes 5-1499/1500"}, file.substr(5)),
       "HTTP error: 206 with Content-Range \"bytes 5-1499/1500\" for a request from the first byte from ",
       "",
       // Four attempts: the first resumed (then from the start), the others from the start.
       {resumed, plain, plain, plain, plain}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir d;
    const auto fetch =
        fetch_from_raw_server(ca, row.plain_reply, row.range_reply, d.path(), file.substr(0, 1000), 1500);
    const auto& [job, address, r, requests, sleeps] = fetch;
    EXPECT_EQ(requests, row.requests);
    if (row.result.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->bytes, 1500u);
      EXPECT_TRUE(read_file(download_file_name(job)) == row.content) << "stitched or wrong bytes";
      EXPECT_TRUE(sleeps.empty());
      // Never a stitched part: renamed whole, its validator gone with it.
      EXPECT_FALSE(fs::exists(part_file_name(job)));
      EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.result + address);
      EXPECT_TRUE(row.content.empty());
      EXPECT_EQ(sleeps, (std::vector<long long>{1000, 2000, 4000}));
      EXPECT_FALSE(fs::exists(download_file_name(job)));
      // Never a stitched part: emptied, and no validator for bytes it no longer holds.
      EXPECT_EQ(fs::file_size(part_file_name(job)), 0u);
      EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
    }
  }
}

// Redirects of every kind, each with nginx's small body, over HTTP/1.1 and
// HTTP/2: the download follows them to the file.
TEST_F(FetchTest, RedirectsWithABodyAreFollowedOnTheDownloadRoad) {
  for (const auto* server : {files1_, files2_}) {
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE((server == files1_ ? "HTTP/1.1 " : "HTTP/2 ") + std::to_string(code));
      test_support::TempDir d;
      const size_t seen = requests_so_far(server);
      const std::string moved = "/r" + std::to_string(code) + "/model.quib";
      FetchJob job{.url = server->base_url() + moved, .dest_dir = d.path(), .expected_size = 1500};
      auto r = download_with_retry(job, options(), recorder(), cancel);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->bytes, 1500u);
      EXPECT_EQ(read_file(d / "model.quib"), pattern(1500));
      EXPECT_FALSE(fs::exists(part_file_name(job)));
      EXPECT_EQ(requests_since(seen, 2, server), moved + " " + std::to_string(code) + " -\n/model.quib 200 -");
    }
  }
  EXPECT_TRUE(sleeps.empty());
}

// The road as a real service is deployed: a signed address on one host that
// redirects (with a body) to the file host, over HTTP/2 and HTTP/1.1; a part
// file resumes there with its ETag (If-Range) and a Range that the redirect
// carries along.
TEST_F(FetchTest, ASignedAddressRedirectsToTheFileHostAndResumesThere) {
  const long long expires = static_cast<long long>(std::time(nullptr)) + 600;
  struct Row {
    const char* name;
    std::string prefix;                    // the signed location: "/dl1/" (HTTP/1.1 host) or "/dl2/" (HTTP/2)
    const net_support::NginxServer* host;  // the file host it redirects to
    std::string part;                      // the part file (with the file's ETag) before the fetch
    std::string signer_log, host_log;      // what each saw
  };
  const Row rows[] = {
      {"HTTP/2 host, from the first byte", "/dl2/", files2_, "", "/dl2/model.quib 302 -", "/model.quib 200 -"},
      {"HTTP/2 host, a part resumed", "/dl2/", files2_, pattern(1000), "/dl2/model.quib 302 bytes=1000-",
       "/model.quib 206 bytes=1000-"},
      {"HTTP/1.1 host, from the first byte", "/dl1/", files1_, "", "/dl1/model.quib 302 -", "/model.quib 200 -"},
      {"HTTP/1.1 host, a part resumed", "/dl1/", files1_, pattern(1000), "/dl1/model.quib 302 bytes=1000-",
       "/model.quib 206 bytes=1000-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reports.clear();
    test_support::TempDir d;
    FetchJob job{.url = signed_url(row.prefix + "model.quib", expires), .dest_dir = d.path(), .expected_size = 1500};
    const size_t before = requests_so_far();
    if (!row.part.empty()) write_part(part_file_name(job), row.part, etag("/model.quib"), 1500);
    // The requests after the ETag's own (once nginx has logged it).
    const size_t signer_seen = access_lines(before + (row.part.empty() ? 0 : 1)).size();
    const size_t host_seen = requests_so_far(row.host);
    auto r = download_with_retry(job, options(), recorder(), cancel);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->bytes, 1500u);
    EXPECT_EQ(read_file(d / "model.quib"), pattern(1500));
    EXPECT_FALSE(fs::exists(part_file_name(job)));
    EXPECT_FALSE(fs::exists(common::part_validator_path(part_file_name(job))));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes, 1500u);
    EXPECT_EQ(reports.back().total, 1500u);
    EXPECT_EQ(requests_since(signer_seen, 1), row.signer_log);
    EXPECT_EQ(requests_since(host_seen, 1, row.host), row.host_log);
    // The file host saw the download's own User-Agent.
    const auto host_lines = access_lines(host_seen + 1, row.host);
    EXPECT_TRUE(host_lines.back().ends_with("\"Anvra/0.1\"")) << host_lines.back();
  }
  // A forged signature never reaches the file host, and the address's query
  // never reaches the error.
  const size_t host_seen = requests_so_far(files2_);
  FetchJob forged{.url = url("/dl2/model.quib") + "?md5=AAAAAAAAAAAAAAAAAAAAAA&expires=" + std::to_string(expires),
                  .dest_dir = work / "forged"};
  auto bad = download_with_retry(forged, options(), recorder(), cancel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "HTTP error: HTTP 403 Forbidden from " + url("/dl2/model.quib") + "?…");
  EXPECT_EQ(requests_so_far(files2_), host_seen);
  EXPECT_TRUE(sleeps.size() == 3u);
}

// Replies from a TLS fake that writes them byte for byte (and bodies that
// never end): a part is renamed into place only at the size the job expects
// (when it knows one) and only when the reply's own framing says the body is
// complete; a body longer than expected is read no further than the first
// byte past the size, however often the attempt is repeated.
TEST_F(FetchBodies, APartIsRenamedOnlyAtTheSizeItMustHave) {
  using net_support::RawTlsServer;
  auto whole = [](std::string reply) {
    return [reply](const net_support::Recorded&, RawTlsServer::Writer& out) { out.write(reply); };
  };
  auto chunked = [](const std::string& body, bool last_chunk) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 500) {
      const std::string piece = body.substr(at, 500);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return last_chunk ? out + "0\r\n\r\n" : out;
  };
  // A body that never ends (chunked, or ended only by a close that never
  // comes): an attempt that read on would never return.
  auto endless = [&](bool as_chunks) {
    return [as_chunks, v1 = v1](const net_support::Recorded&, RawTlsServer::Writer& out) {
      const std::vector<std::string> framing = {as_chunks ? "Transfer-Encoding: chunked" : "Connection: close", v1};
      if (!out.write(RawTlsServer::head(200, "OK", framing))) return;
      const std::string piece(16 << 10, 'e');
      const std::string written = as_chunks ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
      while (out.write(written)) {
      }
    };
  };
  struct Row {
    const char* name;
    RawTlsServer::StreamHandler server;
    std::optional<std::uint64_t> expected;  // the size the job knows beforehand
    std::string result;                     // "" for success, else the error ("{address}": the job's address)
    size_t requests;                        // one per attempt
    std::optional<std::uint64_t> part;      // the part file's size afterwards (none: no part file) ...
    bool at_most;                           // ... or at most that (pieces of a body that never ends)
  };
  auto to_1500 = [](int length) {
    return "HTTP error: 200 with Content-Length " + std::to_string(length) + " for a 1500-byte file from {address}";
  };
  const Row rows[] = {
      {"Content-Length 0 for 1500 expected", whole(RawTlsServer::reply(200, "OK", {v1}, "")), 1500, to_1500(0), 4,
       std::nullopt, false},
      {"Content-Length 1000 for 1500 expected", whole(RawTlsServer::reply(200, "OK", {v1}, file.substr(0, 1000))), 1500,
       to_1500(1000), 4, std::nullopt, false},
      {"Content-Length 2000 for 1500 expected", whole(RawTlsServer::reply(200, "OK", {v1}, file + file.substr(0, 500))),
       1500, to_1500(2000), 4, std::nullopt, false},
      {"Content-Length 1500 for 1500 expected", whole(RawTlsServer::reply(200, "OK", {v1}, file)), 1500, "", 1,
       std::nullopt, false},
      {"an endless chunked body for 1500 expected", endless(true), 1500,
       "HTTP error: stream error: the body runs past 1500 bytes", 4, 1500, true},
      {"an endless body ended by the close, for 1500 expected", endless(false), 1500,
       "HTTP error: stream error: the body runs past 1500 bytes", 4, 1500, true},
      {"a chunked body of 1000 bytes for 1500 expected",
       whole(RawTlsServer::head(200, "OK", {v1, "Transfer-Encoding: chunked"}) + chunked(file.substr(0, 1000), true)),
       1500, "HTTP error: stream error: the body ended after 1000 of 1500 bytes", 4, 1000, false},
      {"a chunked body of 1500 bytes for 1500 expected",
       whole(RawTlsServer::head(200, "OK", {v1, "Transfer-Encoding: chunked"}) + chunked(file, true)), 1500, "", 1,
       std::nullopt, false},
      {"a body ended by the close, no size known",
       whole(RawTlsServer::reply_until_close(200, "OK", {v1}, file.substr(0, 700))), std::nullopt,
       "HTTP error: 200 with no Content-Length or chunked coding for a file of unknown size from {address}", 4,
       std::nullopt, false},
      {"a body short of its Content-Length, no size known",
       whole(RawTlsServer::head(200, "OK", {v1, "Content-Length: 1500", "Connection: close"}) + file.substr(0, 700)),
       std::nullopt, "HTTP error: stream error: transfer closed with 800 bytes remaining to read ({address})", 4, 700,
       false},
      {"a chunked body cut before its last chunk, no size known",
       whole(RawTlsServer::head(200, "OK", {v1, "Transfer-Encoding: chunked"}) + chunked(file.substr(0, 1000), false)),
       std::nullopt, "HTTP error: stream error: transfer closed with outstanding read data remaining ({address})", 4,
       1000, false},
      {"a complete chunked body, no size known",
       whole(RawTlsServer::head(200, "OK", {v1, "Transfer-Encoding: chunked"}) + chunked(file, true)), std::nullopt, "",
       1, std::nullopt, false},
      {"Content-Length 2^64", whole(RawTlsServer::head(200, "OK", {v1, "Content-Length: 18446744073709551616"}) + file),
       std::nullopt, "HTTP error: request failed: invalid Content-Length \"18446744073709551616\" ({address})", 4,
       std::nullopt, false},
      {"Content-Length 2^63", whole(RawTlsServer::head(200, "OK", {v1, "Content-Length: 9223372036854775808"}) + file),
       1500, "HTTP error: request failed: invalid Content-Length \"9223372036854775808\" ({address})", 4, std::nullopt,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir d;
    const auto fetch = fetch_from(ca, row.server, d.path(), "", row.expected);
    const auto& [job, address, r, requests, sleeps] = fetch;
    EXPECT_EQ(requests.size(), row.requests);
    if (row.result.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->bytes, 1500u);
      EXPECT_TRUE(read_file(download_file_name(job)) == file) << "short or wrong bytes";
      EXPECT_TRUE(sleeps.empty());
    } else {
      ASSERT_FALSE(r);
      std::string expected = row.result;
      if (auto at = expected.find("{address}"); at != std::string::npos) expected.replace(at, 9, address);
      EXPECT_EQ(r.error().display(), expected);
      EXPECT_EQ(sleeps, (std::vector<long long>{1000, 2000, 4000}));
      EXPECT_FALSE(fs::exists(download_file_name(job)));
    }
    // Never a byte past the size the part must have.
    const auto part =
        fs::exists(part_file_name(job)) ? std::optional(fs::file_size(part_file_name(job))) : std::nullopt;
    if (row.at_most) {
      ASSERT_TRUE(part && row.part);
      EXPECT_LE(*part, *row.part);
    } else {
      EXPECT_EQ(part, row.part);
    }
  }
}

}  // namespace
