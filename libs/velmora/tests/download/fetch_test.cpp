// The resumable fetch against Debian's nginx (TLS, HTTP/2, byte ranges,
// secure_link) and a cpp-httplib fake for chunked and dropped bodies.
#include "velmora/fs/download/fetch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "download_servers.h"
#include "net_support/fake_api.h"

namespace {

using namespace velmora::fs::download;
using namespace download_test;

struct Report {
  std::uint64_t bytes;
  std::optional<std::uint64_t> total;
  std::uint64_t speed;
};

class FetchTest : public Servers {
 protected:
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
  write_file(dest / "model.quib.part", pattern(1000));
  FetchJob job{.url = url("/model.quib") + "?sig=abc", .dest_dir = dest};
  auto r = download_with_retry(job, options(), recorder(), cancel);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bytes, 1500u);
  EXPECT_EQ(read_file(dest / "model.quib"), pattern(1500));
  EXPECT_FALSE(fs::exists(dest / "model.quib.part"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().bytes, 1500u);
  EXPECT_EQ(reports.back().total, 1500u);
  // nginx writes its log line after the reply has gone out.
  const std::string line = "GET /model.quib?sig=abc 206 bytes=1000- \"Anvra/0.1 (https://downloads.tarnic.com)\"";
  std::string log;
  for (int i = 0; i < 200 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx_->access_log();
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(FetchTest, AServerThatIgnoresTheRangeStartsOver) {
  const auto dest = work / "models";
  write_file(dest / "model.quib.part", std::string(1000, 'X'));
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
      {"complete part file: 416", "/model.quib", pattern(1500),
       "HTTP error: HTTP 416 Range Not Satisfiable from " + url("/model.quib")},
      {"missing file: 404", "/nothing.quib", "", "HTTP error: HTTP 404 Not Found from " + url("/nothing.quib")},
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

TEST(FetchBodies, ChunkedBodyUsesTheExpectedSizeAndADroppedBodyIsAStreamError) {
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api(ca);
  api.on("GET", "/chunked.bin", [](const net_support::Recorded&) {
    return net_support::Answer{.body = pattern(2000), .content_type = "application/octet-stream", .chunked = true};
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
  EXPECT_EQ(r->bytes, 2000u);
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

}  // namespace
