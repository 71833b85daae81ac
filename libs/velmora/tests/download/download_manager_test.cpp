// The download manager's job order, listing and progress messages, with real
// transfers from nginx.
#include "velmora/fs/download/download_manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "common/uuid.h"
#include "download_servers.h"
#include "net_support/silent_server.h"

namespace {

using namespace velmora::fs::download;
using namespace download_test;
using common::Json;

// Fixture for the tests that download from the local servers. The wait for a final state collects
// every progress message on the way, other jobs' included, so a test can check the order across
// jobs afterwards.
class ManagerTest : public Servers {
 protected:
  FetchOptions options() {
    // The sleep function returns at once, so a pause made through it costs the tests no time.
    return {.client = client(), .sleep = [](std::chrono::milliseconds) {}};
  }
  // Receives until `id` reaches a final state.
  static std::vector<DownloadProgress> until_final(common::Broadcast<DownloadProgress>::Receiver& rx,
                                                   std::vector<DownloadProgress>& all, const std::string& id) {
    for (;;) {
      // The limit applies to each message, not to the whole wait, so a long transfer that keeps
      // reporting does not run into it.
      auto r = rx.recv_for(std::chrono::seconds(60));
      if (!r) {
        ADD_FAILURE() << "no final message";
        return all;
      }
      auto* p = std::get_if<DownloadProgress>(&*r);
      // The receiver can also return things other than progress, such as the closed notice; those
      // are passed over here.
      if (p == nullptr) continue;
      all.push_back(*p);
      auto s = p->status.state;
      if (p->task_id == id &&
          (s == DownloadState::Completed || s == DownloadState::Failed || s == DownloadState::Cancelled)) {
        return all;
      }
    }
  }
};

TEST_F(ManagerTest, RunsJobsOneAtATimeInOrderAndListsThem) {
  DownloadManager manager(options());
  // Subscribing before the first job is queued makes sure that its first "active" message is not
  // missed.
  auto rx = manager.subscribe_download_progress();
  // The three jobs cover different endings: one without a name or size, one with both, and one
  // whose address answers 404.
  auto first = manager.enqueue_download(url("/big.bin"), work / "a", std::nullopt, std::nullopt, {},
                                        {{"model_name", "big"}, {"model_id", "m1"}});
  auto second = manager.enqueue_download(url("/model.quib") + "?sig=secret", work / "b", std::string("m.quib"),
                                         std::optional<std::uint64_t>(1500), {}, {});
  auto third = manager.enqueue_download(url("/missing.bin"), work / "c", std::nullopt, std::nullopt, {}, {});
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(common::Uuid::parse(first)->version(), 7);

  auto listed = manager.list_download_tasks();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, first);
  EXPECT_EQ(listed[0].status.state, DownloadState::Active);
  EXPECT_EQ(listed[1].status.state, DownloadState::Queued);
  EXPECT_EQ(listed[2].status.state, DownloadState::Queued);

  std::vector<DownloadProgress> all;
  // The third job is last in the queue, so its final message also means that the two before it
  // have ended.
  until_final(rx, all, third);
  // Each job becomes active only after the previous one ended.
  std::vector<std::pair<std::string, DownloadState>> expected{
      {first, DownloadState::Active},     {first, DownloadState::Completed}, {second, DownloadState::Active},
      {second, DownloadState::Completed}, {third, DownloadState::Active},    {third, DownloadState::Failed}};
  std::vector<std::pair<std::string, DownloadState>> milestones;
  for (const auto& p : all) {
    std::pair<std::string, DownloadState> m{p.task_id, p.status.state};
    // A running job may report "active" many times. Keeping only the first of each pair of job and
    // state turns active, active, completed into active, completed, which can be compared with the
    // fixed list.
    if (std::find(milestones.begin(), milestones.end(), m) == milestones.end()) milestones.push_back(m);
  }
  EXPECT_EQ(milestones, expected);

  // The earlier list was a snapshot, so it is fetched again. Ended jobs, the failed one included,
  // stay listed in the order they were queued.
  listed = manager.list_download_tasks();
  ASSERT_EQ(listed.size(), 3u);
  Json a = serialize_download_task(listed[0]);
  // No name was given for this job, and the listing then shows "unknown".
  EXPECT_EQ(a["filename"], "unknown");
  // The elapsed time differs from run to run, so it is taken from the same record. The size 4 <<
  // 20 is 4194304 bytes, and the doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(a["status"].dump(), fmt::format(R"({{"state":"completed","total_bytes":{},"elapsed_ms":{}}})", 4 << 20,
                                            listed[0].status.elapsed_ms));
  EXPECT_EQ(a["speedBps"], 0);
  EXPECT_EQ(a["downloadedBytes"], 4 << 20);
  EXPECT_EQ(a["totalBytes"], 4 << 20);
  EXPECT_EQ(a["metadata"]["model_name"], "big");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // The keys are compared as a list, so a change in their order fails the test as well as a
  // missing key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "filename", "destDir", "status", "downloadedBytes",
                                            "totalBytes", "speedBps", "metadata"}));
  Json b = serialize_download_task(listed[1]);
  EXPECT_EQ(b["url"], url("/model.quib") + "?…");  // the signature stays private
  EXPECT_EQ(b["filename"], "m.quib");
  // The name passed in is also the file's name on disk, and its contents are compared byte for
  // byte.
  EXPECT_EQ(read_file(work / "b" / "m.quib"), pattern(1500));
  Json c = serialize_download_task(listed[2]);
  EXPECT_EQ(c["status"].dump(), R"({"state":"failed","error":"HTTP error: HTTP 404 Not Found from )" +
                                    url("/missing.bin") + R"(","downloaded_bytes":0})");
  // The size was neither given nor learned from the failed reply, so it is null rather than 0.
  EXPECT_TRUE(c["totalBytes"].is_null());
  EXPECT_EQ(manager.get_download_task("no-such-id"), std::nullopt);
  EXPECT_EQ(manager.get_download_task(second)->filename, "m.quib");
}

TEST_F(ManagerTest, ACancelledJobEndsCancelledAndTheNextOneStarts) {
  DownloadManager manager(options());
  auto rx = manager.subscribe_download_progress();
  auto big = manager.enqueue_download(url("/big.bin"), work / "a", std::nullopt, std::nullopt, {}, {});
  auto small = manager.enqueue_download(url("/model.quib"), work / "b", std::nullopt, std::nullopt, {}, {});
  EXPECT_TRUE(manager.cancel_download(big));
  // An unknown id is answered with false, not with an error.
  EXPECT_FALSE(manager.cancel_download("nope"));
  std::vector<DownloadProgress> all;
  // Jobs run one at a time, so once the second has ended the cancelled one has ended too, and both
  // states can be read without a further wait.
  until_final(rx, all, small);
  auto listed = manager.list_download_tasks();
  EXPECT_EQ(listed[0].status.state, DownloadState::Cancelled);
  // A cancelled status carries no byte count, unlike a paused or failed one.
  EXPECT_EQ(status_json(listed[0].status).dump(), R"({"state":"cancelled"})");
  EXPECT_EQ(listed[1].status.state, DownloadState::Completed);
}

// The manager owns its threads: its end raises the running job's cancel
// signal and joins the transfer, even one that waits for a reply that never
// comes (no limit of the client would end it for ten minutes); a job still
// queued never starts.
TEST(DownloadManagerThreads, TheEndCancelsAndJoinsTheRunningTransfer) {
  // The server and the folder are declared before the manager, so they are destroyed after it if
  // an assertion leaves the test early.
  net_support::SilentServer silent;
  test_support::TempDir dir;
  // A pointer lets the test choose the moment the manager ends. The low-speed limit of 600 seconds
  // is far beyond the 60-second waits below, so an end within those can only come from the cancel
  // signal.
  auto manager = std::make_unique<DownloadManager>(
      FetchOptions{.client = {.low_speed_time = std::chrono::seconds(600), .allow_loopback_http = true},
                   .sleep = [](std::chrono::milliseconds) {}});
  auto rx = manager->subscribe_download_progress();
  const auto running =
      manager->enqueue_download(silent.base_url() + "/a.bin", dir / "a", std::nullopt, std::nullopt, {}, {});
  const auto queued =
      manager->enqueue_download(silent.base_url() + "/b.bin", dir / "b", std::nullopt, std::nullopt, {}, {});
  // Without this wait the manager could end before the transfer had connected, and the case of a
  // transfer stuck waiting for its reply would not be reached.
  ASSERT_TRUE(silent.wait_for_connections(1, std::chrono::seconds(60)));
  // The destructor runs on another thread, so that one which fails to return is noticed by the
  // timed wait.
  auto ended = std::async(std::launch::async, [&] { manager.reset(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  std::vector<std::pair<std::string, DownloadState>> messages;
  for (;;) {
    auto r = rx.recv_for(std::chrono::seconds(60));
    ASSERT_TRUE(r) << "the channel was not closed";
    // The receiver outlives the manager and still delivers the messages sent before the end; the
    // closed notice comes after them and ends the loop.
    if (std::holds_alternative<common::Broadcast<DownloadProgress>::Closed>(*r)) break;
    if (const auto* p = std::get_if<DownloadProgress>(&*r)) messages.emplace_back(p->task_id, p->status.state);
  }
  // The list must match exactly, so a message about the job still in the queue would fail the
  // test.
  EXPECT_EQ(messages, (std::vector<std::pair<std::string, DownloadState>>{{running, DownloadState::Active},
                                                                          {running, DownloadState::Cancelled}}));
  // A single connection and no folder for the second job show that ending the first did not let
  // the next one start.
  EXPECT_EQ(silent.accepted(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

// The dumped text is compared, so the order of the keys counts: a failed status gives its error
// before the byte count, the reverse of the order in which the fields are set here. Fields that do
// not belong to a state are left out, not written as zero.
TEST(DownloadStatusJson, CarriesEachStatesValuesInOrder) {
  EXPECT_EQ(status_json({.state = DownloadState::Queued}).dump(), R"({"state":"queued"})");
  EXPECT_EQ(status_json({.state = DownloadState::Paused, .downloaded_bytes = 5}).dump(),
            R"({"state":"paused","downloaded_bytes":5})");
  EXPECT_EQ(status_json({.state = DownloadState::Failed, .downloaded_bytes = 3, .error = "x"}).dump(),
            R"({"state":"failed","error":"x","downloaded_bytes":3})");
}

}  // namespace
