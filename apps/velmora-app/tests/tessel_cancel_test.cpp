// Cancelling a run and the inference defaults, through the router as the
// window calls them and through velmora-invoke.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "compose/command_table.h"
#include "lib/router.h"
#include "state/cancel_registration.h"
#include "test_support/invoke.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
using velmora::app::CancelRegistration;
using velmora::app::Router;

class Events final : public velmora::app::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back(Json{{"event", event}, {"payload", payload}});
  }
  common::Result<void> open_devtools(std::string_view) override { return common::fail("Main window not found"); }
  std::vector<Json> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(events, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Json> events;
};

class TesselCancelTest : public ::testing::Test {
 protected:
  TesselCancelTest() : runtime_({.workers = 2}), router_(state_, runtime_) {
    velmora::app::compose::install_commands(router_);
  }

  // Calls a command and waits (with a deadline) for its reply.
  velmora::app::Reply call(const std::string& name, Json args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<velmora::app::Reply> reply;
    velmora::app::Call c{name, std::move(args), [&](velmora::app::Reply r) {
                           std::lock_guard lock(m);
                           reply = std::move(r);
                           cv.notify_all();
                         }};
    EXPECT_TRUE(router_.invoke(std::move(c), events_));
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reply.has_value(); }));
    return reply.value_or(std::unexpected("no reply"));
  }

  velmora::app::Managed state_;
  common::Runtime runtime_;
  Router router_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(TesselCancelTest, FlagsAndEvents) {
  const Json cancelling = Json{{"event", "stems-progress"}, {"payload", {{"stage", "cancelling"}, {"percent", 0}}}};
  auto& registry = state_.cancel;

  // Unknown id (and the empty id of a run that asked for no cancel).
  CancelRegistration anonymous(registry, "");
  for (const char* id : {"nobody", ""}) {
    EXPECT_EQ(call("local_tessel_cancel", {{"runId", id}}), Json(nullptr));
    EXPECT_TRUE(events_->taken().empty());
  }
  EXPECT_FALSE(anonymous.flag()->load());

  // A known id, cancelled twice: the flag stays set, two events.
  {
    CancelRegistration run(registry, "run-1");
    EXPECT_EQ(call("local_tessel_cancel", {{"runId", "run-1"}}), Json(nullptr));
    EXPECT_TRUE(run.flag()->load());
    EXPECT_EQ(events_->taken(), std::vector<Json>{cancelling});
    EXPECT_EQ(call("local_tessel_cancel", {{"runId", "run-1"}}), Json(nullptr));
    EXPECT_TRUE(run.flag()->load());
    EXPECT_EQ(events_->taken(), std::vector<Json>{cancelling});
  }
  // After the run: nothing left to cancel.
  EXPECT_EQ(call("local_tessel_cancel", {{"runId", "run-1"}}), Json(nullptr));
  EXPECT_TRUE(events_->taken().empty());

  // Two runs under one id: the newer one holds the id, and the older one's
  // end does not take it away.
  auto older = std::make_unique<CancelRegistration>(registry, "shared");
  CancelRegistration newer(registry, "shared");
  const auto older_flag = older->flag();
  older.reset();
  EXPECT_EQ(call("local_tessel_cancel", {{"runId", "shared"}}), Json(nullptr));
  EXPECT_FALSE(older_flag->load());
  EXPECT_TRUE(newer.flag()->load());
  EXPECT_EQ(events_->taken(), std::vector<Json>{cancelling});
}

TEST_F(TesselCancelTest, InferenceDefaultsForAnyTier) {
  const std::string defaults = R"({"precision":"auto","chunkSize":588800,"numOverlap":2})";
  for (const char* tier : {"lite", "core", "medium", ""}) {
    SCOPED_TRACE(tier);
    auto reply = call("tessel_inference_defaults", {{"tier", tier}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->dump(), defaults);
  }
}

TEST(TesselCancelInvokeTest, ThroughTheHeadlessProgram) {
  test_support::TempDir root;
  auto session = test_support::invoke_program(
      "{\"cmd\":\"local_tessel_cancel\",\"args\":{\"runId\":\"nobody\"},\"id\":1}\n"
      "{\"cmd\":\"local_tessel_cancel\",\"args\":{},\"id\":2}\n"
      "{\"cmd\":\"local_tessel_cancel\",\"args\":{\"runId\":7},\"id\":3}\n"
      "{\"cmd\":\"tessel_inference_defaults\",\"args\":{\"tier\":\"anything\"},\"id\":4}\n"
      "{\"cmd\":\"tessel_inference_defaults\",\"args\":{},\"id\":5}\n",
      root.path());
  ASSERT_EQ(session.exit_code, 0) << session.log;
  const std::vector<Json> expected = {
      Json{{"ok", nullptr}, {"id", 1}},
      Json{{"err",
            "invalid args `runId` for command `local_tessel_cancel`: command local_tessel_cancel missing required key "
            "runId"},
           {"id", 2}},
      Json{{"err",
            "invalid args `runId` for command `local_tessel_cancel`: invalid type: integer `7`, expected a string"},
           {"id", 3}},
      Json{{"ok", {{"precision", "auto"}, {"chunkSize", 588800}, {"numOverlap", 2}}}, {"id", 4}},
      Json{{"err",
            "invalid args `tier` for command `tessel_inference_defaults`: command tessel_inference_defaults missing "
            "required key tier"},
           {"id", 5}},
  };
  // Requests with an id do not wait for each other: their replies come in any order.
  auto lines = session.lines;
  std::sort(lines.begin(), lines.end(),
            [](const Json& a, const Json& b) { return a.value("id", 0) < b.value("id", 0); });
  EXPECT_EQ(lines, expected);  // no "stems-progress" line for an unknown id
}

}  // namespace
