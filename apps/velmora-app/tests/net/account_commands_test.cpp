// The account commands and the API tunnel against a fake identity service and
// web API over TLS, with a real encrypted store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api_client/request.h"
#include "commands/api/api_commands.h"
#include "commands/auth/auth_commands.h"
#include "net_fixture.h"
#include "net_support/raw_tls_server.h"
#include "ovri/ai/auth/db_store.h"

namespace {

using namespace velmora::app;
using namespace velmora::app::commands;
using net_support::Answer;
using net_support::Recorded;
using net_test::Json;

// A small identity service: one valid access token at a time.
class AccountTest : public ::testing::Test {
 protected:
  // The routes set here act as one identity service with memory: the exchange hands out the first
  // token pair, /id/me compares the bearer token with `valid`, and each refresh moves the pair on
  // by one. The store is deliberately left closed, so a test decides whether to begin without it
  // or to call open_store first.
  void SetUp() override {
    net_test::log_sink();
    state = net_test::make_state(api.base_url(), ca);
    state->api_client.app_handle.set(handle);
    // The body is compared as text, so the client must send exactly these two members, in this
    // order and without spaces; anything else gets 400. The reply is fixed and leaves `valid` and
    // `refresh` alone, so its tokens work only while those still hold their starting values.
    api.on("POST", "/id/auth/exchange", [this](const Recorded& r) {
      if (r.body != R"({"client_id":"velmora-app","code":"c0de"})") return Answer{.status = 400};
      return Answer{.body = Json{
                        {"access_token", "acc-1"},
                        {"refresh_token", "ref-1"},
                        {"user", net_test::user_json()},
                        {"csrf_token", nullptr},
                        {"expires_in",
                         60}}.dump()};
    });
    // The expected header is rebuilt from `valid` on each request, so changing that one string
    // revokes the token the app holds. A request without a token gets 401 too.
    api.on("GET", "/id/me", [this](const Recorded& r) {
      std::lock_guard lock(mutex);
      if (r.header("authorization") != "Bearer " + valid) return Answer{.status = 401};
      return Answer{.body = me_body};
    });
    // A refresh token works once. Sending ref-1 raises `generation` to 2 and makes acc-2 and ref-2
    // the current pair; sending ref-1 again then gets 401. The reply carries only the pair, with
    // no user and no csrf_token, so a refresh has to manage without them.
    api.on("POST", "/id/auth/refresh", [this](const Recorded& r) {
      std::lock_guard lock(mutex);
      if (r.body != R"({"refresh_token":")" + refresh + "\"}") return Answer{.status = 401};
      ++generation;
      valid = "acc-" + std::to_string(generation);
      refresh = "ref-" + std::to_string(generation);
      return Answer{.body = Json{{"access_token", valid}, {"refresh_token", refresh}}.dump()};
    });
    // Logout is refused whatever token it carries, so a sign_out that succeeds in these tests
    // cannot depend on the service's answer.
    api.on("POST", "/id/auth/logout", [](const Recorded&) { return Answer{.status = 401}; });
  }

  std::string stored_access() {
    auto t = api_client::read_access_token(*state);
    return (t && *t) ? **t : std::string("<none>");
  }

  test_support::TempDir dir;
  // Member order matters here: the certificates are written below `dir`, and `api` is built from
  // `ca`. Destruction runs in reverse, so the directory outlives both.
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::shared_ptr<AppState> state;
  std::shared_ptr<net_test::RecordingHandle> handle = std::make_shared<net_test::RecordingHandle>();
  platform::MemoryKeychain keychain;
  // Guards the token state below. The route handlers read and change it while serving requests,
  // and a test must hold the lock when it sets `valid` itself.
  std::mutex mutex;
  std::string valid = "acc-1";
  std::string refresh = "ref-1";
  // The number of the current pair. It starts at 1 to agree with the acc-1 and ref-1 written out
  // in the exchange reply, so the first refresh yields acc-2.
  int generation = 1;
  std::string me_body = net_test::user_json().dump();
};

// The steps form one session and depend on their order, because the token numbers carry over:
// acc-1 comes from the exchange, acc-2 from the renewal inside get_me and acc-3 from refresh_auth.
// Adding or removing a refresh shifts every number after it.
TEST_F(AccountTest, SignInUserRecordRefreshAndSignOut) {
  // Before the store opens: the exchange goes out without a token and cannot store.
  EXPECT_EQ(auth::exchange_auth_code(*state, "c0de").error(),
            "Secure storage not initialized. Please grant keychain access.");
  EXPECT_EQ(api.requests().back().header("authorization"), "");
  EXPECT_EQ(auth::is_authenticated(*state).value(), Json(false));
  EXPECT_EQ(auth::get_me(*state).error(), "Get user failed (status 401)");
  // The 401 above answered a request that had no token, so no session has expired and the event
  // must stay silent.
  EXPECT_EQ(handle->count("auth:session-expired"), 0u);

  // The code has to be exchanged again after this, since the first exchange had nowhere to keep
  // its tokens.
  net_test::open_store(*state, dir, keychain);
  auto user = auth::exchange_auth_code(*state, "c0de");
  ASSERT_TRUE(user) << user.error();
  // The whole dump is compared, which fixes the order of the members as well as their names and
  // values, and requires absent details to appear as null instead of being left out.
  EXPECT_EQ(user->dump(), R"({"id":"u1","email":"a@b.c","handle":"ab","displayName":"A","bio":null,"avatarUrl":null,)"
                          R"("isEmailVerified":true,"createdAt":"2026-01-01T00:00:00Z","appRole":"admin"})");
  EXPECT_EQ(stored_access(), "acc-1");
  // The token lives in two places, the stored record and this in-memory cell. Both are checked
  // after each change, because a stale cell would go on sending an old token although the record
  // is right.
  EXPECT_EQ(state->access_token_cache->get(), "acc-1");
  EXPECT_EQ(auth::is_authenticated(*state).value(), Json(true));

  auto me = auth::get_me(*state);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["appRole"], "admin");
  EXPECT_FALSE(me->contains("plan"));

  // The service expires the token: get_me refreshes once through the token source and retries.
  {
    std::lock_guard lock(mutex);
    // This value matches no token ever issued, so acc-1 now gets 401. The refresh that follows
    // overwrites it with acc-2, which is why the retry passes without further help from the test.
    valid = "acc-expired-elsewhere";
  }
  ASSERT_TRUE(auth::get_me(*state));
  // The last request is the retry: /id/me with acc-1 was refused, the refresh ran, and /id/me was
  // sent again with the new token.
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer acc-2");
  EXPECT_EQ(stored_access(), "acc-2");
  EXPECT_EQ(state->access_token_cache->get(), "acc-2");
  EXPECT_EQ(handle->count("auth:session-expired"), 0u);

  // refresh_auth on demand stores the new pair and the cell follows.
  auto refreshed = auth::refresh_auth(*state);
  // This refresh has to send ref-2. Had the renewal inside get_me kept only the access token,
  // ref-1 would go out here and be refused.
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(stored_access(), "acc-3");
  EXPECT_EQ(state->access_token_cache->get(), "acc-3");

  // sign_out ignores the logout's 401 and clears both the record and the cell.
  ASSERT_TRUE(auth::sign_out(*state));
  // Logout being the last request shows that its 401 started no refresh. The header checked next
  // shows that the token was taken before the record was cleared.
  EXPECT_EQ(api.requests().back().path, "/id/auth/logout");
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer acc-3");
  EXPECT_EQ(auth::is_authenticated(*state).value(), Json(false));
  EXPECT_EQ(stored_access(), "<none>");
  EXPECT_EQ(state->access_token_cache->get(), std::nullopt);
  EXPECT_EQ(auth::refresh_auth(*state).error(), "No refresh token found");
  EXPECT_EQ(handle->count("auth:session-expired"), 0u);

  // With the record gone and the service refusing the old token, nothing renews it.
  {
    std::lock_guard lock(mutex);
    valid = "acc-none";
  }
  EXPECT_EQ(auth::get_me(*state).error(), "Get user failed (status 401)");
  EXPECT_EQ(handle->count("auth:session-expired"), 0u);  // no token was sent

  // The log is read at the end, so that the calls above, failed ones included, have had their
  // chance to write a token or the code into it.
  const std::string logs = net_test::log_text();
  for (const char* secret : {"acc-1", "acc-2", "acc-3", "ref-1", "ref-2", "ref-3", "c0de"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// Each row replaces the answer of one route, makes one call and checks how the error text begins.
// The rows share one open store, so a token kept by a failed exchange would still be there at the
// check after the loop.
TEST_F(AccountTest, ReplyFailuresCarryTheirTexts) {
  net_test::open_store(*state, dir, keychain);
  struct Row {
    const char* name;
    std::function<Reply()> call;
    Answer answer;
    std::string path;
    std::string error;  // a prefix of the expected text
  };
  // The rows mark the limits of what is accepted. Only 200 counts for an exchange, so 201 fails
  // although it is a success code. A body that is not JSON is reported as null, not as a syntax
  // error. csrf_token may be null, as in SetUp, but not a number. For required members, absent and
  // null give different texts: "missing field" against "invalid type".
  const Row rows[] = {
      {"exchange 201",
       [&] { return auth::exchange_auth_code(*state, "x"); },
       {.status = 201, .body = "{}"},
       "/id/auth/exchange",
       "Auth exchange failed (status 201)"},
      {"exchange not JSON",
       [&] { return auth::exchange_auth_code(*state, "x"); },
       {.body = "<html>"},
       "/id/auth/exchange",
       "Failed to parse exchange response: invalid type: null, expected struct ExchangeResponse"},
      {"exchange without user",
       [&] { return auth::exchange_auth_code(*state, "x"); },
       {.body = R"({"access_token":"a","refresh_token":"r"})"},
       "/id/auth/exchange",
       "Failed to parse exchange response: missing field `user`"},
      {"exchange csrf of the wrong type",
       [&] { return auth::exchange_auth_code(*state, "x"); },
       {.body = Json{{"access_token", "a"}, {"refresh_token", "r"}, {"user", net_test::user_json()}, {"csrf_token", 5}}
                    .dump()},
       "/id/auth/exchange",
       "Failed to parse exchange response: invalid type: integer `5`"},
      {"user without isEmailVerified",
       [&] { return auth::get_me(*state); },
       {.body = R"({"id":"u","email":"e","handle":"h","createdAt":"c"})"},
       "/id/me",
       "Failed to parse user response: missing field `isEmailVerified`"},
      {"user with createdAt null",
       [&] { return auth::get_me(*state); },
       {.body = R"({"id":"u","email":"e","handle":"h","isEmailVerified":false,"createdAt":null})"},
       "/id/me",
       "Failed to parse user response: invalid type: null"},
      {"user 500", [&] { return auth::get_me(*state); }, {.status = 500}, "/id/me", "Get user failed (status 500)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This takes the place of the handler from SetUp or from an earlier row. Capturing `row` by
    // reference works because it refers to an element of `rows`, which lives until the test ends.
    // Of the paths used, only /id/me is a GET.
    api.on(row.path == "/id/me" ? "GET" : "POST", row.path, [&row](const Recorded&) { return row.answer; });
    auto r = row.call();
    ASSERT_FALSE(r);
    // rfind with position 0 tries only the start of the text, so a result of 0 means "begins
    // with". The rest of the message is left open.
    EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << r.error();
  }
  // Two of the refused replies did carry both tokens, one lacking the user and one with a bad
  // csrf_token. A reply must be accepted as a whole before anything from it is stored.
  EXPECT_EQ(auth::is_authenticated(*state).value(), Json(false));

  // A user record without the optional members answers them as null.
  api.on("GET", "/id/me", [](const Recorded&) {
    return Answer{.body = R"({"createdAt":"c","isEmailVerified":false,"handle":"h","email":"e","id":"u"})"};
  });
  auto me = auth::get_me(*state);
  ASSERT_TRUE(me);
  // The reply listed its members in another order, so the order seen here comes from the app and
  // not from the service.
  EXPECT_EQ(me->dump(), R"({"id":"u","email":"e","handle":"h","displayName":null,"bio":null,"avatarUrl":null,)"
                        R"("isEmailVerified":false,"createdAt":"c","appRole":null})");
}

// The logout goes out before the store is needed: the service hears of it even though the call
// then fails on the closed store. The size is asserted first because the lines after it index the
// request list.
TEST_F(AccountTest, SignOutBeforeTheStoreOpensStillTellsTheService) {
  EXPECT_EQ(auth::sign_out(*state).error(), "Secure storage not initialized. Please grant keychain access.");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].path, "/id/auth/logout");
  EXPECT_EQ(api.requests()[0].header("authorization"), "");
  EXPECT_EQ(auth::refresh_auth(*state).error(), "Secure storage not initialized. Please grant keychain access.");
}

TEST_F(AccountTest, ApiRequestPassesStatusAndBodyThrough) {
  net_test::open_store(*state, dir, keychain);
  ASSERT_TRUE(auth::exchange_auth_code(*state, "c0de"));
  // The handler echoes the request body, so the `reply` of a POST row shows both how the body was
  // written and how it was read back.
  api.on("POST", "/v1/items", [](const Recorded& r) { return Answer{.status = 201, .body = r.body}; });
  api.on("GET", "/v1/html",
         [](const Recorded&) { return Answer{.status = 404, .body = "<html>no</html>", .content_type = "text/html"}; });
  api.on("DELETE", "/v1/items/1", [](const Recorded&) { return Answer{.status = 204}; });

  // `reply` is the dump of what api_request returns, while `sent_body` and `content_type` describe
  // the request the server saw. An empty `content_type` means that the header was not sent.
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::string reply;
    std::string sent_body;
    std::string content_type;
  };
  // A lower-case method still reaches the POST route, and members are sorted at every level:
  // {"b","a":{"d","c"}} goes out as a (c, d), then b. An empty object is a real body, "{}",
  // whereas a null body sends neither content nor content type. A 404 is a result, not an error,
  // and a reply that is HTML or empty keeps its status with a null body.
  const Row rows[] = {
      {"object body, members sorted", "post", "/v1/items", Json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}},
       R"({"status":201,"body":{"a":{"c":2,"d":1},"b":1}})", R"({"a":{"c":2,"d":1},"b":1})", "application/json"},
      {"empty object body", "POST", "/v1/items", Json::object(), R"({"status":201,"body":{}})", "{}",
       "application/json"},
      {"null body is no body", "POST", "/v1/items", Json(nullptr), R"({"status":201,"body":null})", "", ""},
      {"html error page", "GET", "/v1/html?x=1", std::nullopt, R"({"status":404,"body":null})", "", ""},
      {"no content", "DELETE", "/v1/items/1", std::nullopt, R"({"status":204,"body":null})", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = api::api_request(*state, row.method, row.path, row.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), row.reply);
    const auto sent = api.requests().back();
    EXPECT_EQ(sent.path, row.path);
    EXPECT_EQ(sent.body, row.sent_body);
    EXPECT_EQ(sent.header("content-type"), row.content_type);
    EXPECT_EQ(sent.header("authorization"), "Bearer acc-1");
  }

  // A method name cannot contain a space. The error carries status 0, as there is no HTTP reply to
  // take one from.
  auto bad_method = api::api_request(*state, "GE T", "/v1/items", std::nullopt);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().rfind("API error (status 0): Invalid HTTP method 'GE T': ", 0), 0u);

  // Port 1 on the local machine is normally closed, so the connection fails. Only the beginning of
  // the text is checked, because the cause after it can differ between systems.
  auto down = net_test::make_state("https://127.0.0.1:1", ca);
  auto net = api::api_request(*down, "GET", "/v1/items", std::nullopt);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().rfind("Network error: ", 0), 0u);
}

// api_request follows a redirect whatever its body (the token only to the
// same host), and a reply it cannot take whole (larger than its limit, or
// slower than the client's deadline) is a network error with its own text.
TEST_F(AccountTest, ApiRequestFollowsRedirectsAndBoundsItsReply) {
  using net_support::RawTlsServer;
  net_test::open_store(*state, dir, keychain);
  ASSERT_TRUE(auth::exchange_auth_code(*state, "c0de"));
  // The 302 brings an HTML body, which must not be mistaken for the final reply. Its Location is
  // relative, so the target is on the same host and may be given the token.
  api.on("GET", "/v1/old", [](const Recorded&) {
    return Answer{
        .status = 302, .body = "<p>moved</p>", .content_type = "text/html", .headers = {{"Location", "/v1/new?x=1"}}};
  });
  api.on("GET", "/v1/new", [](const Recorded&) { return Answer{.body = R"({"ok":1})"}; });
  // One byte over the limit, and sent in chunks, so no Content-Length announces the size in
  // advance; the excess shows only as the body is read.
  api.on("GET", "/v1/big", [](const Recorded&) {
    return Answer{.body = std::string(api_client::kApiReplyMaxBytes + 1, ' '), .chunked = true};
  });
  // The header promises 100000 bytes but two arrive every 100 ms, which would take 5000 seconds.
  // Since data never stops coming, a timeout on silence would not fire; only a deadline on the
  // whole request ends it. A write fails once the client is gone, and that ends the loop.
  RawTlsServer trickle(ca, [](const Recorded&, RawTlsServer::Writer& out) {
    if (!out.write(RawTlsServer::head(200, "OK", {"Content-Length: 100000", "Content-Type: application/json"}))) return;
    while (out.write("[ ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // A separate state carries the two-second client, so the other rows keep the usual deadlines.
  auto slow = net_test::make_state(trickle.base_url(), ca);
  slow->api_client.http = common::http::Client(
      common::http::ClientOptions{.deadlines = {.normal = std::chrono::seconds(2)}, .ca_file = ca.ca_cert.string()});
  struct Row {
    const char* name;
    AppState* state;
    std::string path;
    std::string reply;  // empty: the error below
    std::string error;
  };
  const Row rows[] = {
      {"302 with a body", state.get(), "/v1/old", R"({"status":200,"body":{"ok":1}})", ""},
      {"a reply larger than its limit", state.get(), "/v1/big", "",
       "Network error: the reply's body is larger than 8388608 bytes (" + api.base_url() + "/v1/big)"},
      {"a reply slower than the deadline", slow.get(), "/v1/slow", "",
       "Network error: the request did not finish within 2 seconds (" + trickle.base_url() + "/v1/slow)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = api::api_request(*row.state, "GET", row.path, std::nullopt);
    if (row.reply.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), row.reply);
    }
  }
  // The redirect's target got the request with its token (the same host).
  bool landed = false;
  // The list also holds the exchange and the other rows' requests, so the target is searched for.
  // Without `landed`, a redirect that was never followed would pass this loop with nothing
  // checked.
  for (const auto& sent : api.requests()) {
    if (sent.path != "/v1/new?x=1") continue;
    landed = true;
    EXPECT_EQ(sent.header("authorization"), "Bearer acc-1");
  }
  EXPECT_TRUE(landed);
}

// Each call gets the deadline of its kind: finishing an upload may take far
// longer than the default (a storage back end assembling a large file), and
// its own deadline ends it with its own text.
TEST_F(AccountTest, ApiRequestGivesEachCallTheDeadlineOfItsKind) {
  using namespace std::chrono_literals;
  using common::http::CallKind;
  struct KindRow {
    const char* path;
    CallKind kind;
  };
  // A completion path must start at the root, with or without its slash, have a non-empty file
  // segment and end right after "complete" or "complete-multipart", a query aside. So
  // "files//complete", "complete/more" and a path behind "/v2" all fall back to the default, and
  // the token paths are just as strict.
  const KindRow kinds[] = {
      {"/velmora/files/f1/complete", CallKind::UploadCompletion},
      {"/velmora/files/f1/upload/complete-multipart?x=1", CallKind::UploadCompletion},
      {"velmora/files/f1/complete", CallKind::UploadCompletion},
      {"/id/auth/exchange", CallKind::Token},
      {"/id/auth/refresh", CallKind::Token},
      {"/id/me", CallKind::Default},
      {"/velmora/files/f1/upload/status", CallKind::Default},
      {"/velmora/files//complete", CallKind::Default},
      {"/velmora/files/f1/complete/more", CallKind::Default},
      {"/v2/velmora/files/f1/complete", CallKind::Default},
      {"/v2/id/auth/refresh", CallKind::Default},
  };
  for (const auto& row : kinds) EXPECT_EQ(api_client::call_kind(row.path), row.kind) << row.path;

  // The server takes 4 s for each of these.
  const net_test::Holds holds;
  const std::shared_future<void> over = holds.over();
  // Waiting on the future instead of sleeping lets a handler return early once `over` is ready.
  // Four seconds lies between the two deadlines used below, 2 s and 60 s, so the outcome of a call
  // depends only on which of them it was given.
  const auto slow = [over](const Recorded&) {
    over.wait_for(4s);
    return Answer{.body = R"({"ok":1})"};
  };
  api.on("PATCH", "/velmora/files/f1/complete", slow);
  api.on("POST", "/velmora/files/f1/upload/complete-multipart", slow);
  api.on("GET", "/velmora/files/f1/upload/status", slow);
  // `patient` and `strict` swap the two deadlines, so a call given the wrong kind turns its row
  // around: a completion treated as a default call would fail on `patient` and succeed on
  // `strict`.
  auto patient = net_test::make_state(api.base_url(), ca);
  patient->api_client.http = common::http::Client(common::http::ClientOptions{
      .deadlines = {.normal = 2s, .upload_completion = 60s}, .ca_file = ca.ca_cert.string()});
  auto strict = net_test::make_state(api.base_url(), ca);
  strict->api_client.http = common::http::Client(common::http::ClientOptions{
      .deadlines = {.normal = 60s, .upload_completion = 2s}, .ca_file = ca.ca_cert.string()});
  const std::string base = api.base_url();
  struct Row {
    const char* name;
    AppState* state;
    const char* method;
    const char* path;
    std::string reply;  // empty: the error below
    std::string error;
  };
  const Row rows[] = {
      {"a multipart completion outlasts the default", patient.get(), "POST",
       "/velmora/files/f1/upload/complete-multipart", R"({"status":200,"body":{"ok":1}})", ""},
      {"a single completion outlasts the default", patient.get(), "PATCH", "/velmora/files/f1/complete",
       R"({"status":200,"body":{"ok":1}})", ""},
      {"any other call ends at the default", patient.get(), "GET", "/velmora/files/f1/upload/status", "",
       "Network error: the request did not finish within 2 seconds (" + base + "/velmora/files/f1/upload/status)"},
      {"a completion ends at its own deadline with its text", strict.get(), "POST",
       "/velmora/files/f1/upload/complete-multipart", "",
       "Network error: finishing the upload took longer than 2 seconds; the server may still finish it, so check "
       "the file list before uploading again (" +
           base + "/velmora/files/f1/upload/complete-multipart)"},
  };
  // The calls run side by side, so the test takes about 4 seconds instead of the 12 they need in
  // turn. `calls` is declared after `rows` and the states, so it is destroyed first, and the
  // futures from std::async wait for their threads then. The references the threads hold therefore
  // stay valid even if an assertion leaves the test early.
  std::vector<std::future<Reply>> calls;
  for (const auto& row : rows) {
    calls.push_back(std::async(std::launch::async,
                               [&row] { return api::api_request(*row.state, row.method, row.path, Json::object()); }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_EQ(calls[i].wait_for(60s), std::future_status::ready);
    auto r = calls[i].get();
    if (rows[i].reply.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), rows[i].error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), rows[i].reply);
    }
  }
}

TEST_F(AccountTest, ApiRequestRefusesPathsThatLeaveTheApiHost) {
  net_test::open_store(*state, dir, keychain);
  ASSERT_TRUE(auth::exchange_auth_code(*state, "c0de"));
  // The sign-in gives the app a token that could go astray, and clearing the list drops the
  // exchange, so that any request recorded later must come from a refused path.
  api.clear();
  struct Row {
    const char* path;
    const char* reason;
  };
  // The path is joined to the base address, so "@evil.example/x" would turn the API's host into a
  // user name and ":443/x" would change the port. Escapes count as what they stand for: "%2E%2e"
  // is "..", "%5c" a backslash. A segment is judged without its ";" parameters, so "..;x=1" is
  // still "..". Raw control characters are refused in the query as well.
  const Row rows[] = {
      {"@evil.example/x", "Invalid API path: it must begin with \"/\""},
      {"x/y", "Invalid API path: it must begin with \"/\""},
      {"//evil.example/x", "Invalid API path: \"//\" is not allowed"},
      {"/x@evil.example", "Invalid API path: \"@\" is not allowed"},
      {"/\\evil.example", "Invalid API path: \"\\\" is not allowed"},
      {"/x\r\nHost: evil", "Invalid API path: control characters are not allowed"},
      {"/v1//evil.example?x=1", "Invalid API path: \"//\" is not allowed"},
      {"/x?q=1\r\nHost: evil", "Invalid API path: control characters are not allowed"},
      {"/v1/a%00b", "Invalid API path: control characters are not allowed"},
      {"/v1/%09/id", "Invalid API path: control characters are not allowed"},
      {"/v1/x%0d%0aHost:%20evil", "Invalid API path: control characters are not allowed"},
      {"/v1/%7F", "Invalid API path: control characters are not allowed"},
      {":443/x", "Invalid API path: it must begin with \"/\""},
      {"", "Invalid API path: it must begin with \"/\""},
      {"/v1/a/../../id/auth/logout", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/./items", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/%2E%2e/id/me", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/..", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/..?x=1", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/a%2f..%2fid", "Invalid API path: an encoded \"/\" is not allowed"},
      {"/a/..%2f..%2fid", "Invalid API path: an encoded \"/\" is not allowed"},
      {"/v1/x%2Fy", "Invalid API path: an encoded \"/\" is not allowed"},
      {"/a%5c..%5cid", "Invalid API path: \"\\\" is not allowed"},
      {"/v1/%5C", "Invalid API path: \"\\\" is not allowed"},
      {"/a/..;/id", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/a/.;/id", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/..;x=1/id/me", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/%2e%2e%3b/id/me", "Invalid API path: \".\" and \"..\" segments are not allowed"},
      {"/v1/items/..;", "Invalid API path: \".\" and \"..\" segments are not allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = api::api_request(*state, "GET", row.path, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.reason);
  }
  // Each refusal came before anything was sent; an error reported after the request had gone out
  // would fail here.
  EXPECT_TRUE(api.requests().empty());

  // The query and the fragment may carry "@", "//" and dots; such paths reach
  // the server exactly as given.
  api.on("GET", "/v1/users", [](const Recorded&) { return Answer{.status = 200, .body = "[]"}; });
  api.on("GET", "/v1/go", [](const Recorded&) { return Answer{.status = 200, .body = "[]"}; });
  // "a..b" and ".well" contain dots but are not dot segments, so comparing whole segments lets
  // them pass where a search for ".." would not.
  api.on("GET", "/v1/a..b/.well", [](const Recorded&) { return Answer{.status = 200, .body = "[]"}; });
  for (const std::string path : {"/v1/users?email=a@b.org", "/v1/go?url=https://x.example/../y",
                                 "/v1/a..b/.well?p=./..", "/v1/users?q=%00%09"}) {
    SCOPED_TRACE(path);
    // Emptied for each path, so exactly one request must follow and index 0 is the one just made.
    // "%00%09" is accepted here because it stands in the query, while the same escapes in the path
    // are refused above.
    api.clear();
    auto r = api::api_request(*state, "GET", path, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 200);
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].path, path);
  }
  // A base with a path keeps it; the built address stays on the base's host.
  EXPECT_TRUE(api::check_api_path("https://api.example:8443/v1", "/me?x=1"));
  EXPECT_TRUE(api::check_api_path("https://api.example", "/%40"));  // encoded text stays in the path
  // Path parameters and escapes that name no separator and no dot segment stay allowed.
  EXPECT_TRUE(api::check_api_path("https://api.example", "/v1/items;v=2/..a/a..;/%2e%2ex/%zz/%2"));
}

}  // namespace
