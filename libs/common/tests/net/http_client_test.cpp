// The HTTP client against real servers on 127.0.0.1: a recording TLS fake and
// Debian's nginx (HTTP/2).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.h"
#include "net_support/fake_api.h"
#include "net_support/nginx_server.h"
#include "net_support/raw_h2_server.h"
#include "net_support/raw_tls_server.h"
#include "net_support/silent_server.h"
#include "net_support/test_ca.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace {

using namespace common::http;
using net_support::Answer;
using net_support::Recorded;

// A test gets a fresh fixture from gtest, so routes, recorded requests and files of one test don't
// reach the next. The members depend on each other in the order they are declared: ca is written
// below dir, and api and client read ca. Destruction runs the other way round, so the directory
// outlives both users of its files. Moving a member up would let it read one that isn't built yet.
class HttpClientTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  // Apart from the certificate authority this client runs with the defaults. A test that needs
  // other limits, deadlines or schemes builds a Client of its own instead of changing this one.
  Client client{ClientOptions{.ca_file = ca.ca_cert.string()}};
};

// One round trip covers both directions: the handler returns the request's body and copies its
// x-token header into X-Seen, so a wrong reply can come from either half of the exchange.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  // The route is named without a query, yet it answers /echo?q=1, while the recorded path further
  // down keeps the query. Header names are looked up without regard to case: X-Token is sent and
  // x-token is read.
  api.on("POST", "/echo", [](const Recorded& r) {
    return Answer{.status = 201, .body = r.body, .headers = {{"X-Seen", r.header("x-token")}}};
  });
  auto r = client.send({.method = "POST",
                        .url = api.base_url() + "/echo?q=1",
                        .headers = {{"X-Token", "abc"}},
                        .body = std::string("{\"a\":1}")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(r->head.header("X-Seen"), "abc");
  // {"a":1} is seven characters long, and the length is taken from the reply's head, not counted
  // from the body.
  EXPECT_EQ(r->head.content_length, 7u);
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/echo?q=1");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for
  // the server's go-ahead before sending it. The empty string shows that no such header arrived.
  EXPECT_EQ(seen[0].header("expect"), "");
}

TEST_F(HttpClientTest, TheMethodGoesOutAsGivenWithOrWithoutABody) {
  // There is a route for each method, and it replies with the method the server saw. If the client
  // turned, say, a DELETE with a body into a POST, the POST route would answer and the reply would
  // name it.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    api.on(m, "/m", [](const Recorded& r) { return Answer{.status = 200, .body = r.method}; });
  }
  struct Row {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // as the server received it
    std::string received_body;   // the fake reads bodies of POST, PUT, PATCH and DELETE only
  };
  // The lengths are plain byte counts: {"q":1} has 7, {"id":3} has 8. Without a body, POST still
  // announces 0, whereas GET and DELETE send no Content-Length at all. For a GET or OPTIONS with a
  // body the announced length is the proof that the body was sent, since the fake doesn't read it.
  const Row rows[] = {
      {"GET", std::nullopt, "", ""},    {"GET", "{\"q\":1}", "7", ""},
      {"POST", std::nullopt, "0", ""},  {"POST", "{\"q\":1}", "7", "{\"q\":1}"},
      {"PUT", "{}", "2", "{}"},         {"PATCH", "{}", "2", "{}"},
      {"DELETE", std::nullopt, "", ""}, {"DELETE", "{\"id\":3}", "8", "{\"id\":3}"},
      {"OPTIONS", "{}", "2", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + (row.body ? " with a body" : " without a body"));
    // Drops what earlier rows recorded, so that exactly one request is expected below. The routes
    // stay registered; without this call the second row would already find two requests.
    api.clear();
    auto r = client.send({.method = row.method, .url = api.base_url() + "/m", .body = row.body});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, row.method);
    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    EXPECT_EQ(seen[0].header("content-length"), row.content_length);
    EXPECT_EQ(seen[0].body, row.received_body);
  }
}

// The request names no method and is answered by the GET route, which shows the default. With no
// body there is nothing a content type could describe, so none may be sent.
TEST_F(HttpClientTest, RequestWithoutBodyCarriesNoContentType) {
  api.on("GET", "/plain", [](const Recorded&) { return Answer{.status = 204}; });
  auto r = client.send({.url = api.base_url() + "/plain"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 204);
  // at(0) throws when no request was recorded, which fails the test instead of reading past the
  // end of an empty vector.
  EXPECT_EQ(api.requests().at(0).header("content-type"), "");
}

TEST_F(HttpClientTest, VerificationIsNeverSwitchedOff) {
  // Without ca_file this client doesn't know the authority that signed the fake's certificate, so
  // the TLS handshake has to fail.
  Client untrusting{ClientOptions{}};
  auto r = untrusting.send({.url = api.base_url() + "/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kTransport);
  // The handshake comes before the first byte of HTTP. A recorded request would mean that the
  // client had gone on with an unverified server.
  EXPECT_TRUE(api.requests().empty());
}

// The URL is judged before the network is touched, so no server listens for these rows. The name
// example.invalid is reserved and doesn't resolve; had the client tried it, the error would be of
// the transport kind and not kRefused.
TEST_F(HttpClientTest, OnlyHttpsUnlessLoopbackHttpIsAllowed) {
  struct Row {
    const char* name;
    std::string url;
    bool allow_loopback;
    std::string_view kind;
  };
  // The flag widens the rule in one direction: with it on, http to a host that isn't loopback and
  // ftp to loopback are still refused. Text that can't be parsed as a URL gives kInvalid, a
  // different kind from a well-formed URL that isn't permitted.
  const Row rows[] = {
      {"plain http to loopback, not allowed", "http://127.0.0.1:9/x", false, kRefused},
      {"plain http to another host, allowed flag", "http://example.invalid/x", true, kRefused},
      {"ftp", "ftp://127.0.0.1/x", true, kRefused},
      {"not an address", "no address", false, kInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The loopback permission belongs to the client and not to the request, hence a client for
    // each row.
    Client c{ClientOptions{.ca_file = ca.ca_cert.string(), .allow_loopback_http = row.allow_loopback}};
    auto r = c.send({.url = row.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
  }
}

TEST_F(HttpClientTest, RedirectsAreCheckedHopByHopAndDropCredentialsAcrossOrigins) {
  // A second fake on the same host but another port. The port is part of an origin, so this is
  // enough to make a redirect cross origins.
  net_support::FakeApi other{ca};
  other.on("GET", "/landing", [](const Recorded&) { return Answer{.body = "there"}; });
  // The redirect carries an HTML body of its own and a relative Location. The reply expected below
  // is just "here", so the body has to be discarded and the target resolved against the first URL.
  api.on("GET", "/same", [](const Recorded&) {
    return Answer{
        .status = 302, .body = "<p>moved</p>", .content_type = "text/html", .headers = {{"Location", "/here"}}};
  });
  api.on("GET", "/here", [](const Recorded&) { return Answer{.body = "here"}; });
  // This handler and the next refer to other, a local that is destroyed before api, which belongs
  // to the fixture. Requests to these two routes therefore have to end within the test body.
  api.on("GET", "/away", [&](const Recorded&) {
    return Answer{.status = 307, .headers = {{"Location", other.base_url() + "/landing"}}};
  });
  // The first URL is https and passes; its target is plain http on loopback, which the fixture's
  // client doesn't allow. The URL rules thus have to be applied again to the redirect's target.
  api.on("GET", "/downgrade", [&](const Recorded&) {
    return Answer{.status = 301, .headers = {{"Location", "http://127.0.0.1:" + std::to_string(other.port()) + "/x"}}};
  });

  auto same = client.send({.url = api.base_url() + "/same", .headers = {{"Authorization", "Bearer T"}}});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "here");
  // back() is the request for /here, the second of the two hops. Scheme, host and port are
  // unchanged, so the Authorization header goes along.
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer T");

  auto away = client.send({.url = api.base_url() + "/away", .headers = {{"Authorization", "Bearer T"}}});
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->body, "there");
  // The other port makes this a different origin, so the token given for api must not arrive here,
  // although the request itself does.
  EXPECT_EQ(other.requests().back().header("authorization"), "");

  auto down = client.send({.url = api.base_url() + "/downgrade"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, kRefused);
}

TEST_F(HttpClientTest, ChunkedBodyHasNoLengthAndADroppedBodyIsABodyError) {
  api.on("GET", "/chunked", [](const Recorded&) { return Answer{.body = std::string(5000, 'c'), .chunked = true}; });
  api.on("GET", "/dropped", [](const Recorded&) { return Answer{.body = std::string(5000, 'd'), .drop_after = true}; });
  // Starts with a value on purpose: if the head callback didn't run, or left the length alone, the
  // 7 would still be there and the check for an empty optional would fail.
  std::optional<std::uint64_t> length = 7;
  std::string body;
  // stream() hands over the head first and then the body in pieces of whatever size arrives.
  // Returning true from a callback lets the transfer go on. The pieces have to be joined here,
  // because the result holds the head and not the body.
  auto r = client.stream(
      {.url = api.base_url() + "/chunked"},
      [&](const ResponseHead& h) {
        length = h.content_length;
        return true;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(length.has_value());
  EXPECT_EQ(body, std::string(5000, 'c'));

  bool head_seen = false;
  // The assignment yields true, so the one expression both notes that the head arrived and tells
  // the client to continue.
  auto d = client.stream(
      {.url = api.base_url() + "/dropped"}, [&](const ResponseHead&) { return head_seen = true; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(d);
  EXPECT_TRUE(head_seen);
  // The head was delivered before the connection broke, so the failure counts as kBody. A failure
  // before the head would be kTransport; callers can tell from the kind whether a reply had begun.
  EXPECT_EQ(d.error().kind, kBody);
}

// Only an HTTP/1 body without a length or chunked coding ends at the close of
// the connection, where a body cut short cannot be told from a whole one.
TEST_F(HttpClientTest, ABodyWithoutFramingEndsAtTheClose) {
  using net_support::RawTlsServer;
  api.on("GET", "/chunked", [](const Recorded&) { return Answer{.body = std::string(5000, 'c'), .chunked = true}; });
  api.on("GET", "/sized", [](const Recorded&) { return Answer{.body = std::string(5000, 's')}; });
  // This server's replies are composed by hand, so they can leave out both Content-Length and
  // chunked coding, which the two routes above use.
  RawTlsServer raw(ca, [](const Recorded& r) {
    if (r.path == "/no-content") return RawTlsServer::reply_until_close(204, "No Content", {}, "");
    return RawTlsServer::reply_until_close(200, "OK", {}, std::string(700, 'r'));
  });
  // An HTTP/2 reply of unknown length ends with its stream.
  net_support::RawH2Server h2(ca, {.body = std::string(5000, 'n')});
  struct Row {
    const char* name;
    std::string url;
    Headers headers;
    std::optional<std::uint64_t> length;
    bool ends_at_close;
  };
  // Three of the rows have no known length, but one alone sets ends_at_close: chunked coding and
  // an HTTP/2 stream mark their own end. A 204 can't have a body by its status, so its length is
  // known to be 0 even though no header says so.
  const Row rows[] = {
      {"HTTP/1.1 with a length", api.base_url() + "/sized", {}, 5000, false},
      {"HTTP/1.1 chunked", api.base_url() + "/chunked", {}, std::nullopt, false},
      {"HTTP/1.1 without either", raw.base_url() + "/file", {}, std::nullopt, true},
      {"HTTP/1.1 204 without either: no body at all", raw.base_url() + "/no-content", {}, 0, false},
      {"HTTP/2 without a length", h2.base_url() + "/f.txt", {}, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays empty unless the head callback runs, which tells a missing callback apart from a head
    // whose fields happen to hold default values.
    std::optional<ResponseHead> seen;
    auto r = client.stream(
        {.url = row.url, .headers = row.headers},
        [&](const ResponseHead& h) {
          seen = h;
          return true;
        },
        [](std::string_view) { return true; });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->content_length, row.length);
    EXPECT_EQ(seen->ends_at_close, row.ends_at_close);
    // The same flag is read twice, from the head given to the callback and from the head stream()
    // returns. Callers may use either, so the two have to agree.
    EXPECT_EQ(r->ends_at_close, row.ends_at_close);
  }
}

TEST_F(HttpClientTest, AStalledPeerIsAbandonedByTheLowSpeedLimit) {
  // The peer stays silent until the client has given up (or a minute has passed).
  std::promise<void> given_up;
  // share() turns the move-only future into a shared one, which makes the lambda that captures it
  // copyable.
  api.on("GET", "/stall", [late = given_up.get_future().share()](const Recorded&) {
    late.wait_for(std::chrono::seconds(60));
    return Answer{.body = "late"};
  });
  // Less than 1 byte a second for one second ends the transfer. The stalled peer sends nothing at
  // all, so the limit should strike after about a second.
  Client impatient{
      ClientOptions{.low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(1), .ca_file = ca.ca_cert.string()}};
  auto start = std::chrono::steady_clock::now();
  auto r = impatient.send({.url = api.base_url() + "/stall"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the waiting handler return at once instead of sitting out its 60 seconds. The time was
  // taken before this line, so it measures the client's patience and not the server's.
  given_up.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kTransport);
  // The limit ended it, long before the peer's minute was up.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The flag is raised from inside the body callback, which still returns true. The stop therefore
// has to come from the flag and can't be mistaken for a callback that refused more data.
TEST_F(HttpClientTest, CancelFlagStopsTheTransfer) {
  api.on("GET", "/big", [](const Recorded&) { return Answer{.body = std::string(1 << 20, 'b'), .chunked = true}; });
  // The request holds a pointer to this flag and no copy, so the flag has to live until the call
  // returns. It is atomic so that another thread may raise it too.
  std::atomic<bool> cancel{false};
  size_t seen = 0;
  // The empty braces stand for the head callback: a caller that doesn't need the head may leave it
  // out.
  auto r = client.stream({.url = api.base_url() + "/big", .cancel = &cancel}, {}, [&](std::string_view piece) {
    seen += piece.size();
    cancel = true;
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::kCancelled);
  // The body is 1 << 20 = 1048576 bytes. Fewer must have been handed over, or the flag would have
  // been noticed after the transfer was already complete.
  EXPECT_LT(seen, 1u << 20);
}

// Every redirect status, with the small body nginx sends along, over HTTP/1.1
// and HTTP/2: followed to the target, the method and body changed as the
// status says (303, and 301/302 after a POST, become a GET without a body).
TEST_F(HttpClientTest, RedirectsWithABodyAreFollowedOverHttp1AndHttp2) {
  ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is missing (package nginx)";
  // The target answers with the method, a space and the body it received. A request that became a
  // GET without a body thus reads "GET " with a trailing space, and a body kept by mistake would
  // show up behind it.
  for (const char* m : {"GET", "POST"}) {
    api.on(m, "/landing", [](const Recorded& r) { return Answer{.body = r.method + " " + r.body}; });
  }
  std::filesystem::create_directories(dir / "www");
  // One exact-match nginx location for each status, such as /r302 returning 302 with the fake's
  // /landing as its target. nginx produces the small HTML body of the redirect itself.
  std::string locations;
  for (int code : {301, 302, 303, 307, 308}) {
    locations += "    location = /r" + std::to_string(code) + " { return " + std::to_string(code) + " " +
                 api.base_url() + "/landing; }\n";
  }
  locations += "    location = /loop { return 302 /loop; }\n";
  // Both servers get the same locations and differ in the last argument, which turns HTTP/2 off
  // for h1. Each has a working directory of its own, so they can run side by side.
  net_support::NginxServer h2(ca, dir / "nginx2", dir / "www", locations);
  net_support::NginxServer h1(ca, dir / "nginx1", dir / "www", locations, false);
  ASSERT_TRUE(h2.running() && h1.running());

  struct Row {
    int code;
    std::string method;
    std::optional<std::string> body;
    std::string landed;  // the target's echo: the method and body it received
  };
  // All ten pairs of the five statuses and two methods. The GET rows come out alike; the POST rows
  // split, with 307 and 308 repeating the method and the seven-byte body, and 301, 302 and 303
  // turning into a bare GET.
  const Row rows[] = {
      {301, "GET", std::nullopt, "GET "},           {302, "GET", std::nullopt, "GET "},
      {303, "GET", std::nullopt, "GET "},           {307, "GET", std::nullopt, "GET "},
      {308, "GET", std::nullopt, "GET "},           {301, "POST", "{\"a\":1}", "GET "},
      {302, "POST", "{\"a\":1}", "GET "},           {303, "POST", "{\"a\":1}", "GET "},
      {307, "POST", "{\"a\":1}", "POST {\"a\":1}"}, {308, "POST", "{\"a\":1}", "POST {\"a\":1}"},
  };
  for (const auto* server : {&h1, &h2}) {
    for (const auto& row : rows) {
      SCOPED_TRACE((server == &h1 ? "HTTP/1.1 " : "HTTP/2 ") + std::to_string(row.code) + " " + row.method);
      std::optional<ResponseHead> seen;
      std::string body;
      auto r = client.stream(
          {.method = row.method, .url = server->base_url() + "/r" + std::to_string(row.code), .body = row.body},
          [&](const ResponseHead& h) {
            seen = h;
            return true;
          },
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          });
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(seen);
      // The callback's last head is the target's 200 and not the redirect's 3xx, in agreement with
      // the head that stream() returns.
      EXPECT_EQ(seen->status, 200);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, row.landed);  // nothing of the redirect's own body
    }
    // A redirect that leads to itself ends after the hop limit.
    auto loop = client.send({.url = server->base_url() + "/loop"});
    // The location points to itself, so following it can't reach a final reply. The hop limit
    // turns what would be an endless loop into an error that names the URL.
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, kTransport);
    EXPECT_EQ(loop.error().message, "too many redirects (" + server->base_url() + "/loop)");
  }
}

// The head of a reply as the transfer library hands its lines over.
TEST(HttpHead, TheHeadDecidesFramingAndRedirects) {
  using Kind = HeadVerdict::Kind;
  // Each row feeds the lines of one reply to a HeadReader without any network, and states both the
  // verdict and what the reader's head holds afterwards.
  struct Row {
    const char* name;
    std::vector<std::string> lines;  // up to and with the empty line
    // A reply to HEAD may announce the length of a body that isn't sent. The reader can't see this
    // from the lines, so it is told when it is constructed: the length 99 is kept, and a missing
    // length doesn't mean that the body runs to the close.
    bool head_request;
    Kind kind;
    int status;
    std::optional<std::uint64_t> length;
    bool ends_at_close;
    std::string said;  // Redirect: the location; Invalid: why
  };
  // 2^63 - 1, the largest signed 64-bit value and the last one accepted. The row "2^63" is one
  // higher and has to be refused, although it would still fit an unsigned 64-bit field.
  const std::string max = "9223372036854775807";
  // The status line shared by most rows. It is read before the header fields, so rows that turn
  // out invalid because of a later field still expect status 200; the row whose status line itself
  // is malformed expects 0.
  const std::string http11 = "HTTP/1.1 200 OK";
  const auto none = std::nullopt;
  // clang-format off
  const Row rows[] = {
      {"length", {http11, "Content-Length: 1500", ""}, false, Kind::Final, 200, 1500, false, ""},
      {"largest length", {http11, "Content-Length: " + max, ""}, false, Kind::Final, 200, 9223372036854775807u, false, ""},
      {"equal list", {http11, "Content-Length: 12, 12", ""}, false, Kind::Final, 200, 12, false, ""},
      {"the same length twice", {http11, "Content-Length: 7", "content-length:7 ", ""}, false, Kind::Final, 200, 7, false, ""},
      {"chunked", {http11, "Transfer-Encoding: chunked", ""}, false, Kind::Final, 200, none, false, ""},
      {"a length beside chunked coding", {http11, "Content-Length: 1500", "Transfer-Encoding: chunked", ""}, false, Kind::Invalid, 200, none, false, "the reply has both Content-Length and Transfer-Encoding"},
      {"a length beside any transfer coding", {http11, "Transfer-Encoding: gzip", "Content-Length: 5", ""}, false, Kind::Invalid, 200, none, false, "the reply has both Content-Length and Transfer-Encoding"},
      {"neither: the close ends it", {http11, "Connection: close", ""}, false, Kind::Final, 200, none, true, ""},
      {"HTTP/1.0 without a length", {"HTTP/1.0 200 OK", ""}, false, Kind::Final, 200, none, true, ""},
      {"HTTP/2 without a length", {"HTTP/2 200 ", "content-type: text/plain", ""}, false, Kind::Final, 200, none, false, ""},
      {"HTTP/2 with a length", {"HTTP/2 200 ", "content-length: 3", ""}, false, Kind::Final, 200, 3, false, ""},
      {"204 has no body", {"HTTP/1.1 204 No Content", ""}, false, Kind::Final, 204, 0, false, ""},
      {"304 has no body", {"HTTP/1.1 304 Not Modified", ""}, false, Kind::Final, 304, 0, false, ""},
      {"a HEAD reply has no body", {http11, "Content-Length: 99", ""}, true, Kind::Final, 200, 99, false, ""},
      {"a HEAD reply without a length", {http11, ""}, true, Kind::Final, 200, none, false, ""},
      {"interim reply first", {"HTTP/1.1 100 Continue", "", "HTTP/1.1 201 Created", "Content-Length: 2", ""}, false, Kind::Final, 201, 2, false, ""},
      {"302 with a body", {"HTTP/1.1 302 Found", "Location: /next?x=1", "Content-Length: 145", ""}, false, Kind::Redirect, 302, none, false, "/next?x=1"},
      {"HTTP/2 308", {"HTTP/2 308 ", "location: https://h/x", ""}, false, Kind::Redirect, 308, none, false, "https://h/x"},
      {"300 is not followed", {"HTTP/1.1 300 Multiple Choices", "Location: /x", "Content-Length: 0", ""}, false, Kind::Final, 300, 0, false, ""},
      {"302 without a Location", {"HTTP/1.1 302 Found", "Content-Length: 0", ""}, false, Kind::Final, 302, 0, false, ""},
      {"2^63", {http11, "Content-Length: 9223372036854775808", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"9223372036854775808\""},
      {"2^64", {http11, "Content-Length: 18446744073709551616", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"18446744073709551616\""},
      {"not a number", {http11, "Content-Length: 12abc", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"12abc\""},
      {"a sign", {http11, "Content-Length: +12", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"+12\""},
      {"negative", {http11, "Content-Length: -1", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"-1\""},
      {"empty", {http11, "Content-Length:", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"\""},
      {"two lengths", {http11, "Content-Length: 5", "Content-Length: 6", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"6\""},
      {"a list that disagrees", {http11, "Content-Length: 5, 6", ""}, false, Kind::Invalid, 200, none, false, "invalid Content-Length \"5, 6\""},
      {"a status line inside the head is no header", {http11, "Content-Length: 5", "HTTP/1.1 204 No Content", ""}, false, Kind::Final, 200, 5, false, ""},
      {"malformed status line", {"HTTP/1.1 2x0 OK", "Content-Length: 5", ""}, false, Kind::Invalid, 0, none, false, "malformed status line \"HTTP/1.1 2x0 OK\""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new reader for each row, because it gathers state from line to line. It does carry on
    // across an interim reply: after the 100 Continue the same reader goes on to report the 201.
    HeadReader reader(row.head_request);
    std::optional<HeadVerdict> verdict;
    for (size_t i = 0; i < row.lines.size(); ++i) {
      auto v = reader.line(row.lines[i] + "\r\n");
      // The verdict comes with the last line and not before. In the interim row the empty line at
      // index 1 ends the 100 reply without a verdict, and the one at index 4 gives it. A bad
      // length such as 12abc at index 1 is likewise reported at index 2, when the head is
      // complete.
      EXPECT_EQ(v.has_value(), i + 1 == row.lines.size()) << "line " << i;
      if (v) verdict = v;
    }
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->kind, row.kind);
    EXPECT_EQ(reader.head().status, row.status);
    // For a redirect the length stays empty even if one was sent, as with the 145 bytes of the 302
    // row: that body isn't the reply the caller asked for.
    EXPECT_EQ(reader.head().content_length, row.length);
    EXPECT_EQ(reader.head().ends_at_close, row.ends_at_close);
    // One column serves two fields: the location for a redirect, the reason for the other kinds.
    // Final rows leave it empty, so they also check that no reason was set.
    EXPECT_EQ(row.kind == Kind::Redirect ? verdict->location : verdict->why, row.said);
    // Lines after the head (trailers of a chunked body) change nothing.
    EXPECT_FALSE(reader.line("X-Trailer: 1\r\n"));
    // The empty line that ends the trailers looks just like the one that ends a head. A second
    // verdict here would make the client treat a finished body as a new reply.
    EXPECT_FALSE(reader.line("\r\n"));
  }
}

// A reply whose Content-Length cannot be a body's size fails before a byte
// of its body is handed over.
TEST_F(HttpClientTest, AnUnreadableContentLengthIsAnError) {
  using net_support::RawTlsServer;
  struct Row {
    const char* length;
  };
  // One value past the signed 64-bit range, one past the unsigned range, one with letters after
  // the digits, and a list whose two members differ. The rules are those of the table above, here
  // seen through a whole request.
  const Row rows[] = {{"9223372036854775808"}, {"18446744073709551616"}, {"12abc"}, {"1, 2"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    // The body bytes follow directly behind the head, so they may already have reached the client
    // when it judges the length. The byte count of zero below shows that they are held back all
    // the same.
    RawTlsServer raw(ca, [&](const Recorded&) {
      return RawTlsServer::head(200, "OK", {std::string("Content-Length: ") + row.length, "Connection: close"}) +
             std::string(100, 'x');
    });
    bool head_seen = false;
    size_t bytes = 0;
    auto r = client.stream(
        {.url = raw.base_url() + "/f"}, [&](const ResponseHead&) { return head_seen = true; },
        [&](std::string_view piece) {
          bytes += piece.size();
          return true;
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kTransport);
    // The message quotes the header's value as the server sent it, followed by the URL in
    // parentheses, so the log shows which reply was at fault and why.
    EXPECT_EQ(r.error().message,
              "invalid Content-Length \"" + std::string(row.length) + "\" (" + raw.base_url() + "/f)");
    EXPECT_FALSE(head_seen);
    EXPECT_EQ(bytes, 0u);
  }
}

// A download asks for the file's own bytes ("Accept-Encoding: identity") and
// takes nothing else: a body in a content coding, or in a transfer coding
// other than chunked, is refused before a byte of it is handed over. Replies
// read into memory ask for nothing.
TEST_F(HttpClientTest, ADownloadTakesOnlyTheFilesOwnBytes) {
  using net_support::RawTlsServer;
  // Twenty bytes long; the chunked row therefore writes its chunk size as 14, which is 20 in
  // hexadecimal.
  const std::string body = "the file's own bytes";
  struct Row {
    const char* name;
    std::string reply;
    std::string refusal;  // empty: taken (with the head's status)
    int status;
  };
  const std::string encoded = "; a download takes only the file's own bytes";
  // The name with the control character reads gz, the byte 01, ip, and the message shows ? in that
  // byte's place. "Identity" with a capital passes, so codings are compared without regard to
  // case. The 404 isn't refused for its gzip body: its head goes to the callback like an ordinary
  // one.
  const Row rows[] = {
      {"gzip", RawTlsServer::reply(200, "OK", {"Content-Encoding: gzip"}, body),
       "the reply's body is encoded (Content-Encoding: gzip)" + encoded, 0},
      {"a transfer coding before chunked",
       RawTlsServer::head(200, "OK", {"Transfer-Encoding: gzip, chunked", "Connection: close"}) + "0\r\n\r\n",
       "the reply's body is encoded (Transfer-Encoding: gzip, chunked)" + encoded, 0},
      {"a partial reply in a coding", RawTlsServer::reply(206, "Partial Content", {"Content-Encoding: br"}, body),
       "the reply's body is encoded (Content-Encoding: br)" + encoded, 0},
      {"a coding with a control character in its name",
       RawTlsServer::reply(200, "OK", {"Content-Encoding: gz\x01ip"}, body),
       "the reply's body is encoded (Content-Encoding: gz?ip)" + encoded, 0},
      {"identity", RawTlsServer::reply(200, "OK", {"Content-Encoding: Identity"}, body), "", 200},
      {"chunked",
       RawTlsServer::head(200, "OK", {"Transfer-Encoding: chunked", "Connection: close"}) +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body),
       "", 200},
      // The status goes to the caller, who refuses it as it is.
      {"an error page in a coding", RawTlsServer::reply(404, "Not Found", {"Content-Encoding: gzip"}, body), "", 404},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawTlsServer raw(ca, [&](const Recorded&) { return row.reply; });
    // Remains 0 if the head callback doesn't run, which is what the refused rows expect: their
    // callers don't see even the head.
    int status = 0;
    std::string got;
    auto r = client.stream(
        {.url = raw.base_url() + "/model.quib?sig=1"},
        [&](const ResponseHead& h) {
          status = h.status;
          // Returning false ends the transfer. For the 404 row this makes the call fail without a
          // byte of the error page being handed over, hence the empty body and the missing result
          // expected below.
          return h.status == 200;
        },
        [&](std::string_view piece) {
          got.append(piece);
          return true;
        });
    EXPECT_EQ(status, row.status);
    if (row.refusal.empty()) {
      EXPECT_EQ(r.has_value(), row.status == 200) << (r ? "" : r.error().message);
      EXPECT_EQ(got, row.status == 200 ? body : "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, kTransport);
      // The query is replaced by ?… in the message, so the sig parameter of the URL doesn't appear
      // in errors.
      EXPECT_EQ(r.error().message, row.refusal + " (" + raw.base_url() + "/model.quib?…)");
      EXPECT_EQ(got, "");
    }
    ASSERT_EQ(raw.requests().size(), 1u);
    EXPECT_EQ(raw.requests()[0].header("accept-encoding"), "identity");
  }

  // The caller's own wish stays as it is; a reply read into memory asks for nothing.
  RawTlsServer raw(ca, [&](const Recorded&) { return RawTlsServer::reply(200, "OK", {}, body); });
  // The header is written in lower case here. The client has to recognise it as the caller's own
  // Accept-Encoding regardless of case, and may not put its default beside or over it.
  ASSERT_TRUE(client.stream(
      {.url = raw.base_url() + "/a", .headers = {{"accept-encoding", "identity;q=1"}}},
      [](const ResponseHead&) { return true; }, [](std::string_view) { return true; }));
  ASSERT_TRUE(client.send({.url = raw.base_url() + "/b"}));
  const auto seen = raw.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity;q=1");
  // Asks for the number of headers, because header() returns an empty string for a missing header
  // and couldn't tell it from one sent with an empty value.
  EXPECT_EQ(seen[1].headers.count("accept-encoding"), 0u);
}

// A length beside a transfer coding is refused before the body (the server
// below sends 700 bytes chunked while it names 1500).
TEST_F(HttpClientTest, ALengthBesideATransferCodingIsRefused) {
  using net_support::RawTlsServer;
  // A chunk starts with its size in hexadecimal, so 700 goes out as 2bc. The chunked body is
  // complete and well formed; the contradicting Content-Length is the sole reason to refuse it.
  RawTlsServer raw(ca, [](const Recorded&) {
    return RawTlsServer::head(200, "OK", {"Content-Length: 1500", "Transfer-Encoding: chunked", "Connection: close"}) +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 700, std::string(700, 'p'));
  });
  for (bool into_memory : {false, true}) {
    SCOPED_TRACE(into_memory);
    std::size_t bytes = 0;
    // A default Result<void> means success. send() and stream() return different types, so a
    // failure of either is copied into this one, and a call that wrongly succeeded leaves it as it
    // is and fails the check below.
    common::Result<void> r;
    if (into_memory) {
      auto reply = client.send({.url = raw.base_url() + "/f"});
      if (!reply) r = common::fail(reply.error());
    } else {
      auto head = client.stream(
          {.url = raw.base_url() + "/f"}, [](const ResponseHead&) { return true; },
          [&](std::string_view piece) {
            bytes += piece.size();
            return true;
          });
      if (!head) r = common::fail(head.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kTransport);
    EXPECT_EQ(r.error().message, "the reply has both Content-Length and Transfer-Encoding (" + raw.base_url() + "/f)");
    // Counts in the streaming pass, where the callback adds to it. In the pass that reads into
    // memory there is no callback and it stays 0.
    EXPECT_EQ(bytes, 0u);
  }
}

// A reply read into memory holds at most the limit: a longer one, announced
// or not, ends the request with its own text, and a body that never ends is
// read no further than the limit (the server sees the client hang up).
TEST_F(HttpClientTest, ABodyReadIntoMemoryStopsAtItsLimit) {
  using net_support::RawTlsServer;
  api.on("GET", "/sized", [](const Recorded&) { return Answer{.body = std::string(3000, 's')}; });
  api.on("GET", "/chunked", [](const Recorded&) { return Answer{.body = std::string(3000, 'c'), .chunked = true}; });
  api.on("GET", "/fits", [](const Recorded&) { return Answer{.body = std::string(1000, 'f'), .chunked = true}; });
  // Written by the server's handler while the test thread reads them, hence atomic. Both are
  // declared before the server that refers to them, so they are destroyed after it.
  std::atomic<std::uint64_t> streamed{0};
  std::atomic<bool> hung_up{false};
  // This form of handler writes the reply itself through a Writer. write() returns false once the
  // client has closed the connection, and that is what ends the loop.
  RawTlsServer endless(ca, [&](const Recorded&, RawTlsServer::Writer& out) {
    if (!out.write(RawTlsServer::head(200, "OK", {"Connection: close"}))) return;
    const std::string piece(16 << 10, 'e');
    while (out.write(piece)) streamed += piece.size();
    hung_up = true;
  });
  struct Row {
    const char* name;
    std::string method;
    std::string url;
    std::optional<std::size_t> request_limit;  // the client's own is 2000
    std::string error;                         // empty: read whole ...
    std::string body;                          // ... into this
  };
  // The smaller of the two limits counts. The 1000-byte body passes under the client's 2000 and
  // fails by one byte under the request's 999, while a request that asks for 5000 is still held to
  // 2000. The HEAD row succeeds because the limit applies to bytes of a body, and none arrive.
  const Row rows[] = {
      {"announced past the limit", "GET", api.base_url() + "/sized", std::nullopt,
       "the reply's body is larger than 2000 bytes (" + api.base_url() + "/sized)", ""},
      {"chunked past the limit", "GET", api.base_url() + "/chunked", std::nullopt,
       "the reply's body is larger than 2000 bytes (" + api.base_url() + "/chunked)", ""},
      {"a smaller limit of the request", "GET", api.base_url() + "/fits", 999,
       "the reply's body is larger than 999 bytes (" + api.base_url() + "/fits)", ""},
      {"a larger limit of the request counts for nothing", "GET", api.base_url() + "/chunked", 5000,
       "the reply's body is larger than 2000 bytes (" + api.base_url() + "/chunked)", ""},
      {"within the limit", "GET", api.base_url() + "/fits", std::nullopt, "", std::string(1000, 'f')},
      {"HEAD of a body past the limit: none is read", "HEAD", api.base_url() + "/sized", std::nullopt, "", ""},
      {"a body that never ends", "GET", endless.base_url() + "/endless", std::nullopt,
       "the reply's body is larger than 2000 bytes (" + endless.base_url() + "/endless)", ""},
  };
  Client limited{ClientOptions{.max_body_bytes = 2000, .ca_file = ca.ca_cert.string()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = limited.send({.method = row.method, .url = row.url, .max_body_bytes = row.request_limit});
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, row.body);
      continue;
    }
    ASSERT_FALSE(r);
    // The kind is the same whether the excess was announced by Content-Length or found while
    // reading.
    EXPECT_EQ(r.error().kind, kBody);
    EXPECT_EQ(r.error().message, row.error);
    // Checks the table itself: a row that expects an error must not name a body as well, because
    // this branch wouldn't compare it.
    EXPECT_TRUE(row.body.empty());
  }
  // The endless server found the client gone after about the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The server learns of the closed connection when one of its writes fails, which may be some
  // time after send() has returned. So the test polls, with a minute as the upper bound.
  while (!hung_up && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hung_up);
  // The bound is 64 MiB and not 2000 bytes, because socket buffers on both sides accept data that
  // the client doesn't read. It still separates a client that hung up from one that kept on
  // reading.
  EXPECT_LT(streamed.load(), 64u << 20);
}

// send() ends a request at its deadline wherever it waits: for the head, or
// for the rest of a trickling body. stream() (downloads) has no deadline, but
// a body slower than the minimum rate ends with the transfer library's text.
TEST_F(HttpClientTest, DeadlinesAndTheMinimumRateEndSlowRequests) {
  using net_support::RawTlsServer;
  // Its connections get no answer, which makes it the peer for the wait for a head. The trickling
  // server below covers the other wait, for the rest of a body.
  net_support::SilentServer silent;
  // Two bytes every tenth of a second: far below a kilobyte a second, never done.
  RawTlsServer trickle(ca, [](const Recorded&, RawTlsServer::Writer& out) {
    // At 20 bytes a second the announced million bytes would take about 14 hours, so the body
    // can't finish before a limit ends it.
    if (!out.write(RawTlsServer::head(200, "OK", {"Content-Length: 1000000"}))) return;
    while (out.write("tt")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // The minimum-rate window of 600 seconds keeps that limit out of the way, so the two-second
  // deadline is what ends both requests. The loopback permission is needed for the silent server's
  // plain http address.
  Client patient{ClientOptions{.low_speed_time = std::chrono::seconds(600),
                               .deadlines = {.normal = std::chrono::seconds(2)},
                               .ca_file = ca.ca_cert.string(),
                               .allow_loopback_http = true}};
  struct Row {
    const char* name;
    std::string url;
    std::string_view kind;
  };
  // Both rows expect the same text and differ in the kind: before the head it is kTransport, once
  // the body has begun it is kBody.
  const Row rows[] = {
      {"no head ever", silent.base_url() + "/x", kTransport},
      {"a trickling body", trickle.base_url() + "/x", kBody},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = patient.send({.url = row.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().message, "the request did not finish within 2 seconds (" + row.url + ")");
  }

  // The trickle's 20 bytes a second are far below 1024, so two seconds at that pace are enough to
  // end the transfer.
  Client rated{ClientOptions{
      .low_speed_bytes = 1024, .low_speed_time = std::chrono::seconds(2), .ca_file = ca.ca_cert.string()}};
  size_t bytes = 0;
  auto r = rated.stream({.url = trickle.base_url() + "/y"}, {}, [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kBody);
  // rfind with position 0 tests for a prefix: it looks for the text at the very start and nowhere
  // else. What follows it in the message is left open.
  EXPECT_EQ(r.error().message.rfind("Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds", 0),
            0u)
      << r.error().message;
  // Bytes did arrive, so the transfer was ended for being slow in the middle of the body and not
  // for a missing reply.
  EXPECT_GT(bytes, 0u);
}

// Each kind of call ends by its own deadline with its own text (calls of
// all four kinds at once against a server that never answers), a step given
// the sooner of two deadlines ends by the sooner, and a call whose deadline
// has passed already sends nothing.
TEST_F(HttpClientTest, EachKindOfCallEndsByItsOwnDeadlineWithItsText) {
  using namespace std::chrono_literals;
  net_support::SilentServer silent;
  // One const client serves four threads at once, so send() and deadline() have to work
  // concurrently. The four durations are all different; a call that used another kind's deadline
  // would show it in its time as well as in its text.
  const Client quick{ClientOptions{.low_speed_time = 600s,
                                   .deadlines = {.normal = 2s, .upload_completion = 6s, .token = 3s, .manifest = 4s},
                                   .allow_loopback_http = true}};
  struct Row {
    const char* name;
    CallKind kind;
    std::chrono::seconds seconds;
    std::string text;
  };
  const Row rows[] = {
      {"default", CallKind::Default, 2s, "the request did not finish within 2 seconds"},
      {"upload completion", CallKind::UploadCompletion, 6s,
       "finishing the upload took longer than 6 seconds; the server may still finish it, so check the file list "
       "before uploading again"},
      {"token", CallKind::Token, 3s, "the token request did not finish within 3 seconds"},
      {"manifest", CallKind::Manifest, 4s, "the manifest did not arrive within 4 seconds"},
  };
  // The time is measured inside the call's own thread. The loop that collects the results waits
  // for them in table order, and its waiting must not count.
  struct Ended {
    common::Error error;
    std::chrono::steady_clock::duration took;
  };
  // A future from std::async blocks in its destructor until its task has ended. Declared after the
  // server, the client and the rows, the vector goes first, so the tasks don't outlive what they
  // refer to.
  std::vector<std::future<Ended>> calls;
  for (const auto& row : rows) {
    // launch::async is required: with the default policy a task could be deferred until get(), the
    // calls would run one after another, and wait_for would report deferred instead of ready.
    calls.push_back(std::async(std::launch::async, [&, kind = row.kind] {
      const auto start = std::chrono::steady_clock::now();
      // The deadline starts here, after the start time was taken. The measured time therefore
      // can't come out shorter than the deadline, which the lower bound below relies on.
      auto r = quick.send({.url = silent.base_url() + "/x?sig=secret", .deadline = quick.deadline(kind)});
      // A call that unexpectedly succeeds returns an empty Error, whose kind then fails the
      // comparison in the loop below.
      return Ended{r ? common::Error{} : r.error(), std::chrono::steady_clock::now() - start};
    }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call_deadline_row(row.kind).name, row.name);
    ASSERT_EQ(calls[i].wait_for(60s), std::future_status::ready);
    const Ended ended = calls[i].get();
    EXPECT_EQ(ended.error.kind, kTransport);
    EXPECT_EQ(ended.error.message, row.text + " (" + silent.base_url() + "/x?…)");
    EXPECT_GE(ended.took, row.seconds);
    // The 20 seconds of slack allow for a busy machine. The token call, for example, has to end at
    // 3 seconds or later and before 23.
    EXPECT_LT(ended.took, row.seconds + 20s) << "ended well after its deadline";
  }

  // A step of a call (a token renewal late in its call) ends by the call's
  // deadline when that comes first, with the call's text.
  const auto call = quick.deadline(CallKind::Default);
  const auto later = quick.deadline(CallKind::UploadCompletion);
  // Compares addresses, not times: sooner() returns a reference to one of the two deadlines and
  // makes no new one, so both have to outlive the result. The first ends after 2 seconds and the
  // second after 6, and the answer is the same from either side.
  EXPECT_EQ(&call.sooner(later), &call);
  EXPECT_EQ(&later.sooner(call), &call);

  // Nothing goes out for a call whose time is up.
  const std::size_t before = silent.accepted();
  // A three-second deadline counted from four seconds ago, so it ran out a second before the call.
  // The message is the same as for a token request that really waited.
  auto late = quick.send({.url = silent.base_url() + "/late",
                          .deadline = Deadline(CallKind::Token, 3s, std::chrono::steady_clock::now() - 4s)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the token request did not finish within 3 seconds (" + silent.base_url() + "/late)");
  // The number of accepted connections hasn't changed, so the client didn't even connect, let
  // alone send a request.
  EXPECT_EQ(silent.accepted(), before);
}

// A raised cancel flag ends a request that waits for a head that never
// comes, long before any of its limits would.
TEST_F(HttpClientTest, CancelEndsARequestThatWaitsForItsHead) {
  net_support::SilentServer silent;
  // Both limits are set to ten minutes, so that neither can end the request within the 60 seconds
  // the test waits.
  Client patient{ClientOptions{.low_speed_time = std::chrono::seconds(600),
                               .deadlines = {.normal = std::chrono::seconds(600)},
                               .allow_loopback_http = true}};
  std::atomic<bool> cancel{false};
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "stream" : "send");
    // The first pass leaves the flag raised. Without this reset the second request would be
    // cancelled before it had connected.
    cancel = false;
    // The count includes connections of the earlier pass, so the wait below asks for one more than
    // this and not for a fixed number.
    const size_t before = silent.accepted();
    auto pending = std::async(std::launch::async, [&] {
      const Request request{.url = silent.base_url() + "/x", .cancel = &cancel};
      if (streamed) {
        auto r = patient.stream(request, {}, {});
        return r ? common::Error{} : r.error();
      }
      auto r = patient.send(request);
      return r ? common::Error{} : r.error();
    });
    // Raises the flag only after the server has the connection. Otherwise the request might be
    // stopped before it went out, and the wait for the head would go untested.
    ASSERT_TRUE(silent.wait_for_connections(before + 1, std::chrono::seconds(60)));
    cancel = true;
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const common::Error error = pending.get();
    EXPECT_EQ(error.kind, common::kCancelled);
    EXPECT_EQ(error.message, "the transfer was stopped");
  }
}

// Redaction cuts at the first ? or # and puts ?… there, so a fragment disappears like a query,
// while a URL without either stays whole. Parsing lowers the host's case and fills in 443 when an
// https URL names no port.
TEST(HttpText, RedactionAndStatusTexts) {
  EXPECT_EQ(redact_url("https://cdn/x/model.quib?md5=abc&expires=1"), "https://cdn/x/model.quib?…");
  EXPECT_EQ(redact_url("https://cdn/x#frag"), "https://cdn/x?…");
  EXPECT_EQ(redact_url("https://cdn/x"), "https://cdn/x");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  auto parts = parse_url("https://Example.COM:8443/a/b?x=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "example.com");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parse_url("https://h/")->port, 443);
}

TEST(HttpNginx, SpeaksHttp2WithTheUserAgent) {
  ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is missing (package nginx)";
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  std::filesystem::create_directories(dir / "www");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx starts to serve it.
  std::ofstream(dir / "www" / "f.bin") << "hello";
  net_support::NginxServer nginx(ca, dir / "nginx", dir / "www");
  ASSERT_TRUE(nginx.running());
  Client c{ClientOptions{.user_agent = "Test/1.0", .ca_file = ca.ca_cert.string()}};
  auto r = c.send({.url = nginx.base_url() + "/f.bin"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // nginx writes its log line when it has finished the request, which can be after the client has
  // the whole reply. Reading the log at once could find it empty.
  while (nginx.access_log().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(nginx.access_log().find("\"Test/1.0\""), std::string::npos) << nginx.access_log();
  // The logged line begins with the protocol, so the prefix test proves that HTTP/2 was spoken and
  // that the request succeeded under it. The position 0 also rules out an earlier request in the
  // log.
  EXPECT_EQ(nginx.access_log().rfind("HTTP/2.0 GET /f.bin 200", 0), 0u) << nginx.access_log();
}

}  // namespace

namespace {

// The process-wide pipeline, with libcurl's debug output on (once per process).
test_support::LogCapture& curl_debug_log() {
  // Built on the first call and kept until the process ends, so whichever test comes first sets up
  // the log and later ones share it. The filter lets warnings through in general and debug lines
  // for the target libcurl.
  static test_support::LogCapture capture("warn,libcurl=debug");
  return capture;
}

// libcurl's own messages go into the application's log with the target
// "libcurl" when the pipeline wants them; headers (and the token in them) never.
TEST(HttpLog, LibcurlMessagesReachThePipelineWithTheirTarget) {
  auto& capture = curl_debug_log();
  // The capture is shared, so it may already hold another test's lines. The mark is the length of
  // the text so far, and lines_since() then yields what this request added.
  const auto mark = capture.text().size();
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api(ca);
  api.on("GET", "/x", [](const net_support::Recorded&) { return net_support::Answer{.body = "{}"}; });
  Client client{ClientOptions{.ca_file = ca.ca_cert.string()}};
  auto r = client.send({.url = api.base_url() + "/x?sig=s3cret", .headers = {{"Authorization", "Bearer t0ken"}}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string log = capture.lines_since(mark);
  // Comes before the checks for absence, because those would also pass on an empty log. This line
  // shows that the debug output was on.
  EXPECT_NE(log.find("DEBUG libcurl: Connected to 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("t0ken"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
}

// Over HTTP/2 libcurl repeats every request header, and the path with its
// query, in its informational text: none of it reaches the log.
TEST(HttpLog, Http2DebugTextKeepsTokensAndQueriesOut) {
  auto& capture = curl_debug_log();
  ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is missing (package nginx)";
  test_support::TempDir dir;
  auto ca = net_support::make_test_ca(dir / "ca");
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "model.quib") << "weights";
  net_support::NginxServer nginx(ca, dir / "nginx", dir / "www");
  ASSERT_TRUE(nginx.running());
  Client client{ClientOptions{.ca_file = ca.ca_cert.string()}};
  const auto mark = capture.text().size();
  // Puts recognisable values in the places HTTP/2 debug text repeats: the path's query, the
  // Authorization header and a cookie. The loop below looks for each of them.
  auto r = client.send({.url = nginx.base_url() + "/model.quib?X-Sig=s1gnature-s3cret&Expires=1700000000",
                        .headers = {{"Authorization", "Bearer acc3ss-t0ken"}, {"Cookie", "session=c00kie"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "weights");
  const std::string log = capture.lines_since(mark);
  // The debug output was on and spoke HTTP/2 ...
  EXPECT_NE(log.find("DEBUG libcurl: Connected to 127.0.0.1"), std::string::npos) << log;
  // Proves that HTTP/2 was negotiated. Over HTTP/1.1 the header lines in question wouldn't be
  // printed in this form, and the test would pass without testing anything.
  EXPECT_NE(log.find("DEBUG libcurl: ALPN: server accepted h2"), std::string::npos) << log;
  // ... and nothing secret reached the log.
  for (const char* secret :
       {"acc3ss-t0ken", "s1gnature", "X-Sig", "Expires=", "1700000000", "c00kie", "uthorization", "/model.quib?"}) {
    // Names and values are both looked for. "uthorization" lacks its first letter so that it
    // matches either case, and "/model.quib?" finds the path with a query while allowing the bare
    // path.
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST(HttpText, TransferTextForTheLog) {
  struct Row {
    const char* text;
    // An empty optional means that the line is dropped altogether, which is different from logging
    // it with parts cut out.
    std::optional<std::string> logged;
  };
  // Lines that show a header in brackets are dropped whole, but "[HTTP/2] [1] OPENED stream" is
  // kept with its URL cut. A token's value is cut up to the next space, so "token=abc&x=1 now"
  // becomes "token=… now". The question mark in "HTTP/2? yes" isn't part of a URL and stays. Line
  // ends are removed, and a line with nothing else is dropped.
  const Row rows[] = {
      {"Connected to 127.0.0.1 (127.0.0.1) port 443 (#0)\n", "Connected to 127.0.0.1 (127.0.0.1) port 443 (#0)"},
      {"ALPN: server accepted h2\r\n", "ALPN: server accepted h2"},
      {"h2h3 [:path: /model.quib?sig=x]\n", std::nullopt},
      {"h2h3 [authorization: Bearer t0ken]\n", std::nullopt},
      {"[HTTP/2] [1] [cookie: a=b]\n", std::nullopt},
      {"Issue another request to this URL: 'https://cdn.example/m.quib?sig=x&e=1'\n",
       "Issue another request to this URL: 'https://cdn.example/m.quib?…'"},
      {"Server auth using Bearer t0ken", "Server auth using Bearer …"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: …"},
      {"refresh with token=abc&x=1 now", "refresh with token=… now"},
      {"is this HTTP/2? yes", "is this HTTP/2? yes"},
      {"[HTTP/2] [1] OPENED stream for https://h/x?sig=1", "[HTTP/2] [1] OPENED stream for https://h/x?…"},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(loggable_transfer_text(row.text), row.logged);
  }
}

}  // namespace
