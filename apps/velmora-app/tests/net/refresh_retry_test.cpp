// The request sender and its one refresh-and-retry, against a recording fake
// identity service over TLS.
#include <gtest/gtest.h>

#include <future>

#include "api_client/request.h"
#include "net_fixture.h"

namespace {

using namespace velmora::app;
using api_client::send_request;
using api_client::send_with_refresh;
using net_support::Answer;
using net_support::Recorded;
using net_test::Json;

// Calls the request sender inside the test process, with a server whose answers each test sets and
// a token source that hands out a preset refresh token and records the pairs it is given. On a
// 401, send_with_refresh takes the refresh token from the installed source, posts it to
// /id/auth/refresh, stores the new pair and repeats the request with the new access token. If the
// renewal fails, the caller gets the first 401 and the application handle an
// "auth:session-expired" event. The source, the handle and the answers must therefore be in place
// before a request is sent.
class FakeSource final : public TokenSource {
 public:
  std::optional<std::string> refresh;
  // Covers the case where the service has issued a new pair but it cannot be kept; the renewal
  // then counts as failed.
  bool store_fails = false;
  // Pairs of access token and refresh token, in that order; a failed store adds nothing. Storing
  // leaves the refresh member as it was, so a source can serve several renewals with the same
  // token.
  std::vector<std::pair<std::string, std::string>> stored;
  std::optional<std::string> load_refresh_token() override { return refresh; }
  common::Result<void> store_tokens(const std::string& a, const std::string& r) override {
    if (store_fails) return common::fail("Failed to store tokens: disk full");
    stored.emplace_back(a, r);
    return {};
  }
  // The tests pass the access token to send_with_refresh as an argument, so the source has none to
  // offer.
  std::optional<std::string> load_access_token() override { return std::nullopt; }
};

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the log pipeline before the first request, so that log_text() can later read what
    // the requests logged.
    net_test::log_sink();
    state = net_test::make_state(api.base_url(), ca);
    state->api_client.app_handle.set(handle);
  }
  // The order of these members matters: the CA's files are made under dir and the server is built
  // from the CA. They are destroyed in reverse, so the server goes before the directory.
  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::shared_ptr<AppState> state;
  std::shared_ptr<net_test::RecordingHandle> handle = std::make_shared<net_test::RecordingHandle>();
};

TEST_F(RefreshTest, RequestSenderFormsTheAddressAndReadsTheBody) {
  api.on("GET", "/id/me", [](const Recorded&) { return Answer{.body = "{\"b\":1,\"a\":2}"}; });
  api.on("PATCH", "/x", [](const Recorded&) { return Answer{.status = 204}; });
  api.on("GET", "/html",
         [](const Recorded&) { return Answer{.status = 404, .body = "<html></html>", .content_type = "text/html"}; });
  api.on("GET", "/trailing", [](const Recorded&) { return Answer{.body = "{\"a\":1}x"}; });

  // A path with or without its leading "/" must reach the same address, and a lower-case method is
  // accepted.
  for (const char* path : {"/id/me", "id/me"}) {
    auto r = send_request(std::nullopt, state->api_client, "get", path, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // The service sent "b" first: keys of a reply come back sorted. The same holds for the request
    // body further down.
    EXPECT_EQ(r->body.dump(), "{\"a\":2,\"b\":1}");
  }
  auto seen = api.requests();
  EXPECT_EQ(seen[0].path, "/id/me");
  EXPECT_EQ(seen[1].path, "/id/me");
  EXPECT_EQ(seen[0].header("content-type"), "");
  EXPECT_EQ(seen[0].header("authorization"), "");

  auto patch = send_request(Json{{"b", 1}, {"a", 2}}, state->api_client, "Patch", "/x", "tok");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 204);
  // A reply without a body gives a null Json, not an error.
  EXPECT_TRUE(patch->body.is_null());
  EXPECT_EQ(api.requests().back().method, "PATCH");
  EXPECT_EQ(api.requests().back().body, "{\"a\":2,\"b\":1}");
  EXPECT_EQ(api.requests().back().header("content-type"), "application/json");
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer tok");

  // A body that is not JSON, or has text after the JSON value as in {"a":1}x, is read as null. The
  // call still succeeds, even with the 404 of /html: an HTTP error status is a reply for the
  // caller to judge.
  for (const char* path : {"/html", "/trailing"}) {
    auto r = send_request(std::nullopt, state->api_client, "GET", path, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.is_null()) << path;
  }

  auto empty = send_request(std::nullopt, state->api_client, "", "/x", std::nullopt);
  ASSERT_FALSE(empty);
  // Status 0 stands where no reply was received. rfind with position 0 can match only at the
  // start, so this checks the prefix and leaves the rest of the message open.
  EXPECT_EQ(empty.error().message.rfind("API error (status 0): Invalid HTTP method '': ", 0), 0u)
      << empty.error().message;

  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  auto down = net_test::make_state("https://127.0.0.1:1", ca);
  auto net = send_request(std::nullopt, down->api_client, "GET", "/x", std::nullopt);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message.rfind("Network error: ", 0), 0u);
}

// The defaults of a row describe a renewal that works; each row names only what differs from that,
// both in the setup and in the expected outcome.
TEST_F(RefreshTest, RefreshAndRetryTable) {
  struct Row {
    const char* name;
    std::string path = "/id/me";
    std::optional<std::string> token = "old-access";
    bool install_source = true;
    std::optional<std::string> stored_refresh = "refresh-1";
    bool store_fails = false;
    Answer refresh_answer{.body = R"({"access_token":"new-access","refresh_token":"refresh-2","expires_in":5})"};
    bool retry_gets_401 = false;
    // Expectations:
    int status = 200;
    int refresh_requests = 1;
    int event_count = 0;
  };
  // Three outcomes are told apart. Without a token, or on a logout or refresh path, the 401 comes
  // back with no event. A renewal that cannot be completed gives the 401 and one event. A renewal
  // that works but whose retry gets 401 again gives that 401 with no event and no second renewal.
  const Row rows[] = {
      {.name = "refresh succeeds and the retry carries the new token"},
      {.name = "no token: the 401 comes back, no refresh", .token = std::nullopt, .status = 401, .refresh_requests = 0},
      {.name = "logout path", .path = "/id/auth/logout", .status = 401, .refresh_requests = 0},
      {.name = "refresh path", .path = "/id/auth/refresh", .status = 401, .refresh_requests = 1},
      {.name = "refresh text inside the path", .path = "/v2/auth/refresh/x", .status = 401, .refresh_requests = 0},
      {.name = "no token source", .install_source = false, .status = 401, .refresh_requests = 0, .event_count = 1},
      {.name = "no stored refresh token",
       .stored_refresh = std::nullopt,
       .status = 401,
       .refresh_requests = 0,
       .event_count = 1},
      {.name = "refresh answers 201",
       .refresh_answer = {.status = 201, .body = R"({"access_token":"a","refresh_token":"r"})"},
       .status = 401,
       .event_count = 1},
      {.name = "refresh body not an object",
       .refresh_answer = {.body = R"(["a","r"])"},
       .status = 401,
       .event_count = 1},
      {.name = "refresh_token null",
       .refresh_answer = {.body = R"({"access_token":"a","refresh_token":null})"},
       .status = 401,
       .event_count = 1},
      {.name = "storing the pair fails", .store_fails = true, .status = 401, .event_count = 1},
      {.name = "the retry gets 401 again", .retry_gets_401 = true, .status = 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The checks below count requests and index them from 0, so those of the row before must be
    // gone; the new handle does the same for events.
    api.clear();
    handle = std::make_shared<net_test::RecordingHandle>();
    state->api_client.app_handle.set(handle);
    auto source = std::make_shared<FakeSource>();
    source->refresh = row.stored_refresh;
    source->store_fails = row.store_fails;
    set_token_source(state->api_client, row.install_source ? source : nullptr);
    const bool retry_401 = row.retry_gets_401;
    // One handler serves both the first request and its repeat, and tells them apart by the token
    // they carry.
    api.on("POST", row.path, [retry_401](const Recorded& r) {
      bool fresh = r.header("authorization") == "Bearer new-access";
      return (fresh && !retry_401) ? Answer{.body = R"({"ok":true})"} : Answer{.status = 401, .body = "{}"};
    });
    // In the refresh-path row the handler just set already answers this path and must stay in
    // place.
    if (row.path != "/id/auth/refresh") {
      api.on("POST", "/id/auth/refresh", [&row](const Recorded&) { return row.refresh_answer; });
    }

    const Json body{{"z", 1}, {"a", "x"}};
    auto reply = send_with_refresh(body, state->api_client, "POST", row.path, row.token);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, row.status);

    auto seen = api.requests();
    int refreshes = 0;
    for (const auto& r : seen) refreshes += r.path == "/id/auth/refresh";
    // When the row's own path is the refresh endpoint, the original request would be counted as a
    // renewal, so the count is not compared. The event check still tells: a renewal tried there
    // would carry the old token, get a 401 and emit the event.
    if (row.path != "/id/auth/refresh") {
      EXPECT_EQ(refreshes, row.refresh_requests);
    }
    EXPECT_EQ(handle->count("auth:session-expired"), static_cast<size_t>(row.event_count));
    if (row.event_count > 0) {
      EXPECT_TRUE(handle->events().at(0).second.is_null());
    }

    // Both cases run through the full sequence: the first request, the renewal, the repeat. The
    // second 401 does not undo the storing of the new pair.
    if (row.status == 200 || row.retry_gets_401) {
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[1].path, "/id/auth/refresh");
      // The renewal still carries the old access token in its header, while the refresh token
      // travels in the body.
      EXPECT_EQ(seen[1].header("authorization"), "Bearer old-access");
      EXPECT_EQ(seen[1].body, R"({"refresh_token":"refresh-1"})");
      EXPECT_EQ(seen[2].header("authorization"), "Bearer new-access");
      // The repeat must carry the whole body again, with its keys sorted: "z" was given first but
      // is sent last.
      EXPECT_EQ(seen[2].body, R"({"a":"x","z":1})");
      ASSERT_EQ(source->stored.size(), 1u);
      EXPECT_EQ(source->stored[0], (std::pair<std::string, std::string>{"new-access", "refresh-2"}));
    }
  }
  // Read after the last row, so that the log lines of the failing renewals are searched for token
  // values as well.
  const std::string logs = net_test::log_text();
  for (const char* secret : {"old-access", "new-access", "refresh-1", "refresh-2"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RefreshTest, RefreshesOneAtATimeAndAHungRefreshIsAbandoned) {
  // A refresh endpoint that never answers must not keep the token-source lock for ever.
  state->api_client.http = common::http::Client(common::http::ClientOptions{
      .low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(1), .ca_file = ca.ca_cert.string()});
  auto source = std::make_shared<FakeSource>();
  source->refresh = "r";
  set_token_source(state->api_client, source);
  api.on("GET", "/id/me", [](const Recorded&) { return Answer{.status = 401}; });
  // Silent until the client has given up on it (or a minute has passed): only
  // abandoning the refresh ends the call.
  std::promise<void> given_up;
  // The future is shared so that the handler can be copied; a plain future can only be moved.
  api.on("POST", "/id/auth/refresh", [late = given_up.get_future().share()](const Recorded&) {
    late.wait_for(std::chrono::seconds(60));
    return Answer{.body = "{}"};
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = send_with_refresh(std::nullopt, state->api_client, "GET", "/id/me", "t");
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the checks, so that the handler need not sit out the rest of its minute,
  // whatever they find.
  given_up.set_value();
  // 45 seconds lies between the one-second low-speed limit that should end the renewal and the 60
  // seconds the handler would hold its answer.
  EXPECT_LT(took, std::chrono::seconds(45)) << "the hung refresh was waited out, not abandoned";
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(handle->count("auth:session-expired"), 1u);
  // The slot is free again: installing a new source does not wait.
  set_token_source(state->api_client, nullptr);
}

// One deadline bounds the whole call: the first exchange, the renewal and
// the repeated request together (each of them used to get a deadline of its
// own), and the renewal also ends by the token deadline when that comes
// first. A failed renewal answers the first 401, as always.
TEST_F(RefreshTest, OneDeadlineBoundsTheWholeCall) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // One source serves all the rows: its refresh token stays "r" even after the second row stores a
  // new pair.
  auto source = std::make_shared<FakeSource>();
  source->refresh = "r";
  set_token_source(state->api_client, source);
  // A held answer goes out after its time or when the test ends, whichever comes first.
  const net_test::Holds holds;
  const std::shared_future<void> over = holds.over();
  constexpr auto kNever = 600s;

  struct Row {
    const char* name;
    common::http::CallDeadlines deadlines;
    std::chrono::seconds first_after;    // the first exchange's 401
    std::chrono::seconds renewal_after;  // the renewal's new pair
    std::chrono::seconds retry_after;    // the repeated request's 200
    // Expected: the reply's status (0: the error below), the error, the
    // deadline the call ends by, the "auth:session-expired" events.
    int status;
    std::string error;
    // Used as both the lower and, with some slack, the upper bound of the measured time.
    std::chrono::seconds ends_by;
    std::size_t expired_events;
  };
  const std::string me = api.base_url() + "/id/me";
  // In the first row the 401 arrives after 4 s, leaving the renewal 2 s of the 6. In the second
  // the renewal uses 4 s, so the repeat has 2 s left, yet the error names the call's full 6
  // seconds. In the third the token deadline of 2 s cuts the renewal short, though the call could
  // have run for 60 s.
  const Row rows[] = {
      {"a late 401, then a renewal that never answers", {.normal = 6s}, 4s, kNever, 0s, 401, "", 6s, 1},
      {"a slow renewal, then a repeated request that never answers",
       {.normal = 6s},
       0s,
       4s,
       kNever,
       0,
       "Network error: the request did not finish within 6 seconds (" + me + ")",
       6s,
       0},
      {"the token deadline ends the renewal before the call's",
       {.normal = 60s, .token = 2s},
       0s,
       kNever,
       0s,
       401,
       "",
       2s,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api.clear();
    handle = std::make_shared<net_test::RecordingHandle>();
    state->api_client.app_handle.set(handle);
    // The deadlines are given as options when a client is built, so each row needs a client of its
    // own.
    state->api_client.http =
        common::http::Client(common::http::ClientOptions{.deadlines = row.deadlines, .ca_file = ca.ca_cert.string()});
    api.on("GET", "/id/me", [&row, over](const Recorded& r) {
      const bool renewed = r.header("authorization") == "Bearer new-access";
      over.wait_for(renewed ? row.retry_after : row.first_after);
      return renewed ? Answer{.body = R"({"ok":true})"} : Answer{.status = 401};
    });
    api.on("POST", "/id/auth/refresh", [&row, over](const Recorded&) {
      over.wait_for(row.renewal_after);
      return Answer{.body = R"({"access_token":"new-access","refresh_token":"refresh-2"})"};
    });
    const auto start = Clock::now();
    auto reply = send_with_refresh(std::nullopt, state->api_client, "GET", "/id/me", "old-access");
    const auto took = Clock::now() - start;
    // Once the renewal has worked, a repeat that times out is reported as a network error; the
    // first 401 is no longer the answer.
    if (row.status == 0) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, row.error);
    } else {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, row.status);
    }
    EXPECT_EQ(handle->count("auth:session-expired"), row.expired_events);
    // The lower bound shows that the deadline ended the call, not some earlier failure. The upper
    // bound leaves 3.5 s of slack: 9.5 s for the 6 s rows, still below the 10 s that separate
    // deadlines would allow.
    EXPECT_GE(took, row.ends_by);
    // With a deadline per exchange these calls took 10 s, 10 s and 60 s.
    EXPECT_LT(took, row.ends_by + 3500ms) << "the call outlasted its deadline";
  }
}

}  // namespace
