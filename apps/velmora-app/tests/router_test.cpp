/*
 * Sends JSON arguments through the router and checks what comes back: invoke finds the handler by
 * name, its arguments are turned into typed parameters, and the call's callback receives a JSON
 * value or an error text. The fixture registers handlers for both run modes, and two tests add
 * blocking handlers of their own to make the timing of Task commands visible. The last tests need
 * no router and check the starting application state and the registry of cancel flags.
 */
#include "lib/router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>

#include "compose/startup.h"

namespace {

using velmora::app::Call;
using velmora::app::Context;
using velmora::app::Json;
using velmora::app::Reply;
using velmora::app::Router;
using velmora::app::Run;

// A router with a few commands of the argument shapes the application uses.
class RouterTest : public ::testing::Test {
 protected:
  // Two workers matter to ManyTasksRunAtOnce, where each of two bodies holds a thread while it
  // waits for the other.
  RouterTest() : runtime_({.workers = 2}), router_(state_, runtime_) {
    state_.app_state = std::make_shared<velmora::app::AppState>();
    router_.add<std::string, std::string>("set_setting", Run::Task, {"key", "value"},
                                          [](Context&, std::string key, std::string value) -> Reply {
                                            return Json{{"key", key}, {"value", value}};
                                          });
    // The parameter is a double, so an integer 10 in the request comes back as 10.0 and shows the
    // conversion.
    router_.add<double>("player_seek", Run::Sync, {"seconds"}, [](Context&, double s) -> Reply { return Json(s); });
    router_.add<std::string>("tessel_inference_defaults", Run::Sync, {"tier"},
                             [](Context&, std::string tier) -> Reply { return Json(tier); });
    // The handler writes an empty optional back as null, so the reply shows that a missing dirPath
    // and an explicit null arrive alike.
    router_.add<std::string, std::optional<std::string>>(
        "list_output_dir", Run::Task, {"toolName", "dirPath"},
        [](Context&, std::string tool, std::optional<std::string> dir) -> Reply {
          return Json{{"tool", tool}, {"dir", dir ? Json(*dir) : Json(nullptr)}};
        });
    router_.add<std::vector<std::string>>("player_load_tracks", Run::Task, {"paths"},
                                          [](Context&, std::vector<std::string> p) -> Reply { return Json(p.size()); });
  }

  // Invokes and waits for the reply; nullopt when the name was not handled.
  std::optional<Reply> call(const std::string& name, const Json& args) {
    // The callback refers to this local promise, so a handled call must have replied before the
    // function returns; the get() below waits for that.
    std::promise<Reply> promise;
    auto future = promise.get_future();
    Call c{name, args, [&promise](Reply r) { promise.set_value(std::move(r)); }};
    // A call that was not handled gets no reply, so waiting on the future here would block
    // forever.
    if (!router_.invoke(std::move(c), nullptr)) return std::nullopt;
    return future.get();
  }

  // The order of these members matters: the router is built from the two above it and is destroyed
  // before them.
  velmora::app::Managed state_;
  common::Runtime runtime_;
  Router router_;
};

struct RouteCase {
  const char* name;
  std::string command;
  const char* args;
  // Each row sets exactly one of ok and err; the test branches on ok and then reads err without
  // checking it.
  std::optional<std::string> ok;   // JSON text of the resolved value
  std::optional<std::string> err;  // rejection text
};

// With the arguments {} both keys of set_setting are missing, yet the expected text names only
// key, the first one declared.
TEST_F(RouterTest, DispatchAndArgumentTexts) {
  const RouteCase cases[] = {
      {"sync ok", "player_seek", R"({"seconds": 10})", "10.0", {}},
      {"task ok", "set_setting", R"({"key": "dev_mode", "value": "true"})", R"({"key":"dev_mode","value":"true"})", {}},
      {"missing key",
       "set_setting",
       R"({"key": "dev_mode"})",
       {},
       "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
      {"first failing argument only",
       "set_setting",
       R"({})",
       {},
       "invalid args `key` for command `set_setting`: command set_setting missing required key key"},
      {"wrong type",
       "player_seek",
       R"({"seconds": "10"})",
       {},
       R"(invalid args `seconds` for command `player_seek`: invalid type: string "10", expected f64)"},
      {"null where required",
       "player_seek",
       R"({"seconds": null})",
       {},
       "invalid args `seconds` for command `player_seek`: invalid type: null, expected f64"},
      {"extra keys ignored", "tessel_inference_defaults", R"({"tier": "lite", "debug": true})", R"("lite")", {}},
      {"optional missing", "list_output_dir", R"({"toolName": "stems"})", R"({"tool":"stems","dir":null})", {}},
      {"optional null",
       "list_output_dir",
       R"({"toolName": "stems", "dirPath": null})",
       R"({"tool":"stems","dir":null})",
       {}},
      {"optional wrong type",
       "list_output_dir",
       R"({"toolName": "stems", "dirPath": 3})",
       {},
       "invalid args `dirPath` for command `list_output_dir`: invalid type: integer `3`, expected a string"},
      {"array element wrong",
       "player_load_tracks",
       R"({"paths": ["a", 1]})",
       {},
       "invalid args `paths` for command `player_load_tracks`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.command, Json::parse(c.args));
    ASSERT_TRUE(reply.has_value()) << "not handled";
    if (c.ok) {
      // Asserted rather than expected, because the next line reads a value that exists only on
      // success.
      ASSERT_TRUE(reply->has_value()) << reply->error();
      // The dumped text is compared, so types and key order count: "lite" keeps its quotes, and
      // tool comes before dir, as the handler lists them.
      EXPECT_EQ((*reply)->dump(), *c.ok);
    } else {
      ASSERT_FALSE(reply->has_value());
      EXPECT_EQ(reply->error(), *c.err);
    }
  }
}

TEST_F(RouterTest, UnknownNamesAreNotHandledAndReleaseTheCall) {
  // The names differ from a registered one by case, a trailing space or a missing end, so the
  // lookup has to match exactly.
  for (const char* name : {"get_me", "Player_seek", "player_seek ", "player_", ""}) {
    SCOPED_TRACE(name);
    bool replied = false;
    Call c{name, Json::object(), [&](Reply) { replied = true; }};
    EXPECT_FALSE(router_.invoke(std::move(c), nullptr));
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(velmora::app::command_not_found("Player_seek"), "Command Player_seek not found");
}

TEST_F(RouterTest, TaskCommandReturnsBeforeItsBodyRuns) {
  std::latch release(1);
  std::atomic<bool> body_ran{false};
  // The body uses the test's locals by reference; the final future.get() keeps them alive until
  // the body is done with them.
  router_.add("blocking", Run::Task, {}, [&](Context&) -> Reply {
    release.wait();
    body_ran = true;
    return Json("done");
  });
  std::promise<Reply> promise;
  auto future = promise.get_future();
  ASSERT_TRUE(
      router_.invoke(Call{"blocking", Json::object(), [&](Reply r) { promise.set_value(std::move(r)); }}, nullptr));
  // invoke has returned although the body is still blocked.
  EXPECT_FALSE(body_ran.load());
  // The latch is still closed, so no reply can arrive however long this waits, and a slow machine
  // cannot make the check fail.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(future.get()->get<std::string>(), "done");
}

TEST_F(RouterTest, ManyTasksRunAtOnce) {
  // Two tasks that each wait for the other only finish if they run together.
  std::latch both(2);
  // If the tasks ran one after the other, the first would never pass the latch, and the test would
  // hang instead of reporting a failure.
  router_.add("meet", Run::Task, {}, [&](Context&) -> Reply {
    both.arrive_and_wait();
    return Json(true);
  });
  std::promise<Reply> a, b;
  router_.invoke(Call{"meet", Json::object(), [&](Reply r) { a.set_value(std::move(r)); }}, nullptr);
  router_.invoke(Call{"meet", Json::object(), [&](Reply r) { b.set_value(std::move(r)); }}, nullptr);
  EXPECT_TRUE(a.get_future().get().has_value());
  EXPECT_TRUE(b.get_future().get().has_value());
}

TEST(AppState, StoreIsNotReadyUntilThePoolIsSet) {
  velmora::app::AppState state;
  auto pool = state.pool();
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message, "Secure storage not initialized. Please grant keychain access.");
  EXPECT_EQ(pool.error().message.size(), 61u);
}

// The holders are dereferenced right after construction, so they must already exist, while what
// they hold is still pending, empty or null.
TEST(ManagedState, InitialValues) {
  velmora::app::Managed m;
  EXPECT_EQ(m.warmup->proteus_env.get(), velmora::app::WarmupStatus::Pending);
  EXPECT_EQ(m.warmup->tessel_lite.get(), velmora::app::WarmupStatus::Pending);
  EXPECT_EQ(m.warmup->tessel_core.get(), velmora::app::WarmupStatus::Pending);
  EXPECT_TRUE(m.drives->manager.drives().empty());
  EXPECT_EQ(m.player->player, nullptr);
}

TEST(CancelRegistry, NewRegistrationReplacesTheOldFlag) {
  velmora::app::CancelRegistry registry;
  EXPECT_FALSE(registry.cancel("run-1"));
  // The returned flag is also the proof of ownership that remove asks for: the entry goes only
  // when the flag passed is the one now registered.
  auto first = registry.register_run("run-1");
  auto second = registry.register_run("run-1");
  EXPECT_TRUE(registry.cancel("run-1"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  registry.remove("run-1", first);  // a stale owner does not remove the new run
  // Cancelling again still returns true, since the result tells whether the run is registered and
  // not whether its flag changed.
  EXPECT_TRUE(registry.cancel("run-1"));
  registry.remove("run-1", second);
  EXPECT_FALSE(registry.cancel("run-1"));
}

}  // namespace
