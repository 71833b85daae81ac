// Commands that wait (on the network, on a keyring prompt, on the store) and
// the download progress relay never hold up the other commands: with more of
// them in flight than the runtime has workers, a trivial command still
// answers. The whole application runs with two workers; the web API is a
// fake that does not answer until released, and the keyring "prompt" is the
// file keychain's lock held by the test.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "commands/warmup/warmup_commands.h"
#include "compose/startup.h"
#include "net_fixture.h"
#include "net_support/silent_server.h"
#include "test_support/invoke_process.h"

namespace {

using namespace std::chrono_literals;
using net_support::Answer;
using net_support::Recorded;
using net_test::Json;
using velmora::app::Reply;

constexpr auto kDeadline = 60s;

// One call in flight and its reply once it arrives.
class Pending {
 public:
  void settle(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    cv_.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return reply_.has_value();
  }
  // The reply as {"ok": ...} or {"err": ...}; null when none came before the deadline.
  Json wait() const {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kDeadline, [this] { return reply_.has_value(); })) return Json(nullptr);
    return *reply_ ? Json{{"ok", **reply_}} : Json{{"err", reply_->error()}};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<Reply> reply_;
};

class SlowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    net_test::log_sink();
    api.on("GET", "/v1/slow", [this](const Recorded&) {
      std::unique_lock lock(mutex);
      released_cv.wait(lock, [this] { return released; });
      return Answer{.body = "{}"};
    });
    const auto keys = dir / "keys";
    std::filesystem::create_directories(keys);
    lock_fd = ::open((keys / "db.key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    ::setenv("VELMORA_KEYCHAIN", ("file:" + (keys / "db.key").string()).c_str(), 1);
    ::setenv("VELMORA_API_BASE_URL", (api.base_url() + "/v1").c_str(), 1);
    ::setenv("VELMORA_HTTP_CA_FILE", ca.ca_cert.c_str(), 1);
    ::unsetenv("VELMORA_MODEL_BASE_URL");
    auto created = velmora::app::compose::Application::create({.workers = 2});
    ASSERT_TRUE(created) << created.error().message;
    app = std::move(*created);
    app->setup(handle);
  }

  void TearDown() override {
    release();
    app.reset();
  }

  // The server answers and the keyring "prompt" is granted.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

  std::shared_ptr<Pending> call(const std::string& name, Json args) {
    auto pending = std::make_shared<Pending>();
    velmora::app::Call c{.name = name, .args = std::move(args), .reply = [pending](Reply r) { pending->settle(r); }};
    EXPECT_TRUE(app->router().invoke(std::move(c), handle)) << name;
    return pending;
  }

  test_support::TempHome home;
  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int lock_fd = -1;
  std::shared_ptr<net_test::RecordingHandle> handle = std::make_shared<net_test::RecordingHandle>();
  std::unique_ptr<velmora::app::compose::Application> app;
};

TEST_F(SlowCommands, ATrivialCommandAnswersWhileMoreSlowOnesThanWorkersWait) {
  ASSERT_EQ(app->runtime().worker_count(), 2u);
  struct Row {
    const char* name;
    std::string command;  // empty: nothing to start (the relay runs since the setup step)
    Json args;
    int copies;
    bool answers_at_once;  // its replies come at once; else none comes before the release
    Json final_reply;      // each copy's reply (once the server answers and the keyring is granted)
  };
  const Row rows[] = {
      {"download progress relay", "", Json::object(), 0, true, Json(nullptr)},
      {"warm-ups waiting for the store", "ovri_ai_warmup", Json::object(), 3, true, Json{{"ok", nullptr}}},
      {"requests to a server that does not answer", "api_request", Json{{"method", "GET"}, {"path", "/slow"}}, 3, false,
       Json{{"ok", {{"status", 200}, {"body", Json::object()}}}}},
      {"store openings waiting for the keyring", "init_shelter", Json::object(), 3, false,
       Json{{"ok", {{"ready", true}}}}},
  };
  std::vector<std::vector<std::shared_ptr<Pending>>> started;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    started.emplace_back();
    for (int i = 0; i < row.copies; ++i) started.back().push_back(call(row.command, row.args));
    // Every row so far is still in flight; a trivial command answers all the same.
    EXPECT_EQ(call("get_shelter_status", Json::object())->wait(), (Json{{"ok", {{"ready", false}}}}));
    for (const auto& p : started.back()) {
      if (row.answers_at_once) {
        EXPECT_EQ(p->wait(), row.final_reply);
      } else {
        EXPECT_FALSE(p->answered());  // held by the server or the keyring until the release
      }
    }
  }

  release();
  for (size_t r = 0; r < started.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    for (const auto& p : started[r]) EXPECT_EQ(p->wait(), rows[r].final_reply);
  }
  // With the store open the warm-ups go on: no model download address is set,
  // so Lite fails naming the setting, and Core is skipped (nobody signed in).
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = velmora::app::commands::warmup::warmup_status(*app->state().warmup).dump();
    if (status == R"({"proteusRuntime":"skipped","modelTesselLite":"failed","modelTesselCore":"skipped"})") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, R"({"proteusRuntime":"skipped","modelTesselLite":"failed","modelTesselCore":"skipped"})");
  bool named = false;
  for (const auto& [event, payload] : handle->events()) {
    if (event == "ovri-ai:warmup" && payload["status"] == "failed") {
      EXPECT_EQ(payload["message"],
                "Cache failed: Failed to get download URL: Model download failed: the model download address is "
                "not set (VELMORA_MODEL_BASE_URL)");
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

}  // namespace

namespace {

// Commands that touch only this machine's own state answer at once however
// many remote calls hang: velmora-invoke with a thousand `api_request` calls
// to a server that accepts and never answers (each would wait out the
// client's low-speed limit, a minute), more than the blocking pool has
// threads.
TEST(SlowCommandsInvoke, LocalCommandsAnswerWhileAThousandRemoteCallsHang) {
  constexpr int kRemoteCalls = 1000;
  test_support::TempDir root;
  net_support::SilentServer silent;
  // Plain http to the loopback address (a test setting): the calls wait for
  // a reply, not in a handshake, until the low-speed limit gives up (a minute).
  test_support::InvokeProcess app(root.path(),
                                  {"VELMORA_API_BASE_URL=" + silent.base_url() + "/v1", "VELMORA_HTTP_ALLOW_LOOPBACK=1",
                                   "VELMORA_KEYCHAIN=file:" + (root / "keys" / "kc").string()});
  ASSERT_TRUE(app.started());
  app.call("init_shelter", Json::object(), "open");
  auto opened = app.reply_to("open");
  ASSERT_TRUE(opened) << app.log();
  EXPECT_EQ(*opened, (Json{{"ok", {{"ready", true}}}, {"id", "open"}}));
  app.call("set_setting", {{"key", "theme"}, {"value", "dark"}}, "set");
  auto set = app.reply_to("set");
  ASSERT_TRUE(set) << app.log();
  EXPECT_EQ(*set, (Json{{"ok", nullptr}, {"id", "set"}}));

  app.call("list_velstores", Json::object(), "drives");
  auto drives = app.reply_to("drives");
  ASSERT_TRUE(drives && (*drives)["ok"].size() == 1) << (drives ? drives->dump() : app.log());
  const Json default_drive = (*drives)["ok"][0]["id"];

  for (int i = 0; i < kRemoteCalls; ++i) {
    app.call("api_request", {{"method", "GET"}, {"path", "/slow"}}, "remote-" + std::to_string(i));
  }
  // Half a thousand connections hang: the blocking pool is full (it has 512
  // threads), and the rest of the calls wait for a thread.
  ASSERT_TRUE(silent.wait_for_connections(500, std::chrono::seconds(120))) << silent.accepted() << app.log();

  struct Row {
    const char* command;
    Json args;
    Json ok;
  };
  const Row rows[] = {
      {"get_setting", {{"key", "theme"}}, "dark"},
      {"is_authenticated", Json::object(), false},
      {"check_update_lock", Json::object(), false},
      {"get_drive_purposes", Json::object(), Json::array()},
      {"list_stems_runs", Json::object(), Json::array()},
      {"set_default_velstore", {{"id", default_drive}}, nullptr},
      {"remove_velstore", {{"id", "no-such-drive"}}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    app.call(row.command, row.args, row.command);
    // A generous bound: these bodies run on a lane no remote call takes.
    const auto reply = app.reply_to(row.command, std::chrono::seconds(5));
    ASSERT_TRUE(reply) << "no reply within 5 s, " << silent.accepted() << " connections accepted";
    EXPECT_EQ(*reply, (Json{{"ok", row.ok}, {"id", row.command}}));
  }
  // Every remote call was still waiting meanwhile.
  for (const auto& line : app.lines()) {
    EXPECT_FALSE(line.contains("id") && line["id"].get<std::string>().starts_with("remote-")) << line;
  }

  // The server hangs up: every remote call fails with the client's text.
  silent.release();
  EXPECT_EQ(app.finish(std::chrono::seconds(240)), 0);
  int failed = 0;
  for (const auto& line : app.lines()) {
    if (!line.contains("id") || !line["id"].get<std::string>().starts_with("remote-")) continue;
    ++failed;
    EXPECT_EQ(line["err"].get<std::string>().rfind("Network error: ", 0), 0u) << line;
  }
  EXPECT_EQ(failed, kRemoteCalls);
}

}  // namespace
