// The credential record's JSON both ways, the builder, and the credential store.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "ovri/ai/auth/credentials.h"
#include "ovri/ai/auth/db_store.h"
#include "store_test_util.h"

namespace {

using namespace store_test;
using namespace ovri::ai::auth;

// Each row is checked in both directions: writing the record must give the text byte for byte, and
// parsing that same text must give back an equal record. This fixes the order of the members and
// the rule that an absent optional is left out when written, not written as null.
TEST(CredentialRecord, GoldenRoundTrips) {
  struct Row {
    const char* name;
    AuthCredentials record;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"app tokens",
       {"velmora-app", OAuthMethod{"A", "R", std::nullopt}, std::nullopt, 1760000000123, std::nullopt},
       R"({"provider":"velmora-app","method":{"type":"o_auth","access_token":"A","refresh_token":"R"},"updated_at":1760000000123})"},
      {"required members only",
       {"p", OAuthMethod{"tok", std::nullopt, std::nullopt}, std::nullopt, 0, std::nullopt},
       R"({"provider":"p","method":{"type":"o_auth","access_token":"tok"},"updated_at":0})"},
      {"every member",
       {"azure", OAuthMethod{"a", "r", 99}, "org-1", 18446744073709551615ull,
        AzureConfig{"https://e", "dep", "2024-01"}},
       R"({"provider":"azure","method":{"type":"o_auth","access_token":"a","refresh_token":"r","expires_at":99},"org_id":"org-1","updated_at":18446744073709551615,"azure_config":{"endpoint":"https://e","deployment":"dep","api_version":"2024-01"}})"},
      {"api key",
       {"anthropic", ApiKeyMethod{"sk-1"}, std::nullopt, 5, std::nullopt},
       R"({"provider":"anthropic","method":{"type":"api_key","key":"sk-1"},"updated_at":5})"},
      {"escapes: quote, backslash, controls; non-ASCII as is",
       {"p\"\\/é", ApiKeyMethod{std::string("\b\t\n\f\r\x01\x1f", 7)}, std::nullopt, 1, std::nullopt},
       "{\"provider\":\"p\\\"\\\\/"
       "\xC3\xA9\",\"method\":{\"type\":\"api_key\",\"key\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\"},\"updated_at\":1}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(serialize_credentials(row.record), row.text);
    auto back = parse_credentials(row.text);
    // Fatal, because the next check dereferences the result; a plain EXPECT would go on to read a
    // value that is not there.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, row.record);
  }
}

// The reader takes more shapes than the writer produces. Each text below has to parse to one and
// the same record, so nothing is compared with the writer's output here.
TEST(CredentialRecord, ReaderAcceptsEveryAllowedShape) {
  const AuthCredentials tokens{"p", OAuthMethod{"a", std::nullopt, std::nullopt}, std::nullopt, 7, std::nullopt};
  // With the type last, the reader meets access_token before it knows which kind of method it is
  // reading, so it cannot settle the kind on the first member. In the array forms position
  // replaces the names: provider, method, org_id, updated_at, azure_config outside, and the type
  // followed by the variant's own members inside. An absent optional still needs its null there,
  // or the later places would shift.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"type last", R"({"method":{"access_token":"a","type":"o_auth"},"updated_at":7,"provider":"p"})"},
      {"nulls read as absent",
       R"({"provider":"p","method":{"type":"o_auth","access_token":"a","refresh_token":null,"expires_at":null},"org_id":null,"updated_at":7,"azure_config":null})"},
      {"unknown members skipped",
       R"({"note":{"x":[1,2]},"provider":"p","method":{"type":"o_auth","access_token":"a","extra":1},"updated_at":7})"},
      {"array forms", R"(["p",["o_auth","a",null,null],null,7,null])"},
      {"whitespace around",
       " \n{\"provider\":\"p\",\"method\":{\"type\":\"o_auth\",\"access_token\":\"a\"},\"updated_at\":7}\n\t "},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    auto r = parse_credentials(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, tokens);
  }
}

// The messages are compared whole, position included, so a change of wording or of the place where
// an error is noticed fails here.
TEST(CredentialRecord, ReaderErrorTexts) {
  // Columns count from 1 and point at the character where the problem became certain. A missing
  // member shows only at the closing brace of its own object: without access_token that is column
  // 42, the inner brace. A duplicate is reported at the closing quote of the second name, column
  // 26 for provider. In array form the type is not counted, so ["o_auth","a"] has length 1 of the
  // 3 expected, while the outer array counts each element.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"provider":"p","method":{"type":"o_auth","access_token":"a"}})",
       "missing field `updated_at` at line 1 column 62"},
      {R"({"provider":"p","updated_at":1})", "missing field `method` at line 1 column 31"},
      {R"({"method":{"type":"api_key","key":"k"},"updated_at":1})", "missing field `provider` at line 1 column 54"},
      {R"({"provider":"p","method":{"access_token":"a"},"updated_at":1})", "missing field `type` at line 1 column 45"},
      {R"({"provider":"p","method":{"type":"oauth","access_token":"a"},"updated_at":1})",
       "unknown variant `oauth`, expected one of `api_key`, `o_auth` at line 1 column 40"},
      {R"({"provider":"p","method":{"type":"o_auth"},"updated_at":1})",
       "missing field `access_token` at line 1 column 42"},
      {R"({"provider":"p","method":{"type":"api_key"},"updated_at":1})", "missing field `key` at line 1 column 43"},
      {R"({"provider":"p","provider":"q","method":{"type":"api_key","key":"k"},"updated_at":1})",
       "duplicate field `provider` at line 1 column 26"},
      {R"({"provider":"p","method":{"type":"api_key","type":"api_key","key":"k"},"updated_at":1})",
       "duplicate field `type` at line 1 column 49"},
      {R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":1,"azure_config":{"endpoint":"e"}})",
       "missing field `deployment` at line 1 column 100"},
      {R"(["p",["o_auth","a"],null,7,null])",
       "invalid length 1, expected struct variant AuthMethod::OAuth with 3 elements at line 1 column 19"},
      {R"(["p",["api_key","k"],null,7])",
       "invalid length 4, expected struct AuthCredentials with 5 elements at line 1 column 28"},
      {R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":1,"azure_config":["e","d"]})",
       "invalid length 2, expected struct AzureConfig with 3 elements at line 1 column 93"},
      {R"("text")", "invalid type: string \"text\", expected struct AuthCredentials at line 1 column 6"},
      {R"({"provider":"p","method":"o_auth","updated_at":1})",
       "invalid type: string \"o_auth\", expected internally tagged enum AuthMethod at line 1 column 33"},
      {R"({"provider":"p","method":{"type":5,"key":"k"},"updated_at":1})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 34"},
      {R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":1,"azure_config":3})",
       "invalid type: integer `3`, expected struct AzureConfig at line 1 column 85"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    auto r = parse_credentials(text);
    // Fatal, since error() is read next and exists only when parsing failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, error);
  }
  // Wrong kinds of text and integer members, negative and fractional numbers,
  // malformed JSON and trailing text all fail with a positioned description.
  for (const char* text :
       {R"({"provider":1,"method":{"type":"api_key","key":"k"},"updated_at":1})",
        R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":"1"})",
        R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":-1})",
        R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":1.5})",
        R"({"provider":"p","method":{"type":"api_key","key":"k"},"updated_at":1} x)", R"({"provider":"p",)"}) {
    SCOPED_TRACE(text);
    auto r = parse_credentials(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::regex_search(r.error().message, std::regex(" at line 1 column \\d+$"))) << r.error().message;
  }
}

TEST(CredentialsBuilder, BuildsOAuthRecords) {
  using namespace std::chrono;
  // The extra 999 microseconds must be cut off, not rounded: 1760000000123.999 ms has to be stored
  // as 1760000000123, and rounding would give ...124.
  const auto t = system_clock::time_point(milliseconds(1760000000123)) + microseconds(999);
  // The time is passed in so that the written text can be compared exactly; the last case below
  // leaves the argument out because it fails before a time matters to the result.
  auto r = CredentialsBuilder("velmora-app").access_token("A").refresh_token("R").build_oauth_method(t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      serialize_credentials(*r),
      R"({"provider":"velmora-app","method":{"type":"o_auth","access_token":"A","refresh_token":"R"},"updated_at":1760000000123})");
  // Before 1970 the time is 0; a setter replaces an earlier value.
  auto early = CredentialsBuilder("p").access_token("x").access_token("y").build_oauth_method(
      system_clock::time_point(-seconds(5)));
  ASSERT_TRUE(early.has_value());
  // Five seconds before the epoch is -5000 ms, which would wrap to a huge number if it were merely
  // converted to unsigned, so the builder has to clamp it.
  EXPECT_EQ(early->updated_at, 0u);
  EXPECT_EQ(access_token_of(*early), "y");
  // The other optional setters are called on purpose: a refresh token, an organisation and an
  // expiry do not make up for the missing access token.
  auto missing = CredentialsBuilder("p").refresh_token("r").org_id("o").expires_at(3).build_oauth_method();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Configuration error: OAuth access_token is required");
}

// display() puts a prefix chosen by the kind before the message, with a few exceptions. Timeout
// builds its text from timeout_ms, ToolExecution joins message and detail, and Provider adds the
// provider's name and the code, printed as None or as a quoted Some("c1"). The retry_after_ms of a
// rate limit does not appear in the text.
TEST(ProviderError, DisplayTexts) {
  using K = ProviderErrorKind;
  // Designated initialisers have to follow the order in which the fields are declared, so
  // reordering the struct's fields can stop these rows from compiling.
  const std::vector<std::pair<ProviderError, std::string>> rows = {
      {{.kind = K::Configuration, .message = "m"}, "Configuration error: m"},
      {{.kind = K::Authentication, .message = "m"}, "Authentication failed: m"},
      {{.kind = K::RateLimit, .message = "m", .retry_after_ms = 5}, "Rate limit exceeded: m"},
      {{.kind = K::InvalidRequest, .message = "m"}, "Invalid request: m"},
      {{.kind = K::ModelNotFound, .message = "m"}, "Model not found: m"},
      {{.kind = K::ContentFiltered, .message = "m"}, "Content filtered: m"},
      {{.kind = K::ContextLengthExceeded, .message = "m"}, "Context length exceeded: m"},
      {{.kind = K::Network, .message = "m"}, "Network error: m"},
      {{.kind = K::InvalidResponse, .message = "m"}, "Invalid response from provider: m"},
      {{.kind = K::Stream, .message = "m"}, "Stream error: m"},
      {{.kind = K::Timeout, .timeout_ms = 500}, "Request timed out after 500ms"},
      {{.kind = K::Provider, .message = "m", .provider = "x"}, "Provider error [x]: m (code: None)"},
      {{.kind = K::Provider, .message = "m", .provider = "x", .code = "c1"},
       "Provider error [x]: m (code: Some(\"c1\"))"},
      {{.kind = K::ToolExecution, .message = "a", .detail = "b"}, "Tool execution failed: a - b"},
      {{.kind = K::Serialization, .message = "m"}, "Serialization error: m"},
      {{.kind = K::Internal, .message = "m"}, "Internal error: m"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
}

// Each test gets its own fixture object, and so its own folder, keychain and database; rows saved
// by one test cannot reach another. The tests look at a save from two sides: through the store,
// and through row(), which reads the table's columns directly.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = open_migrated(dir_, keychain_);
    store_ = std::make_unique<DbCredentialStore>(pool_);
  }
  // The record's own updated_at is fixed at 1, so when the column updated_at moves between two
  // saves of such records, the new time cannot have come from the record.
  static AuthCredentials key(std::string provider, std::string k) {
    return {std::move(provider), ApiKeyMethod{std::move(k)}, std::nullopt, 1, std::nullopt};
  }
  // Columns come back as 0 provider, 1 profile, 2 credentials, 3 created_at, 4 updated_at. An
  // unknown id gives an empty row, so check the size before indexing when the row may be absent.
  sql::Row row(const std::string& id) {
    const sql::Value p[] = {id};
    auto r =
        pool_
            ->query_optional(
                "SELECT provider, profile, credentials, created_at, updated_at FROM tarnic_credentials WHERE id = ?", p)
            .value();
    return r.value_or(sql::Row{});
  }

  // Members are destroyed in reverse order, so the store and this handle on the pool go before the
  // keychain and the folder they were opened with. Keep the folder first.
  test_support::TempDir dir_;
  platform::MemoryKeychain keychain_;
  std::shared_ptr<sql::Pool> pool_;
  std::unique_ptr<DbCredentialStore> store_;
};

TEST_F(CredentialStore, RowIdsAndUpserts) {
  // Nothing stored is a success holding nullopt, not an error; callers can tell it from a database
  // that failed.
  EXPECT_EQ(store_->load_credentials("velmora-app").value(), std::nullopt);
  EXPECT_FALSE(store_->credentials_exist("velmora-app").value());

  // The row id is the provider alone without a profile and provider-profile with one. An empty
  // profile still counts as given, so these three saves make three rows: "anthropic-Tarnic",
  // "anthropic" and "anthropic-". The profile column keeps the same difference, NULL for none and
  // an empty text for the last.
  ASSERT_TRUE(store_->save_credentials(key("anthropic", "named"), "Tarnic"));
  ASSERT_TRUE(store_->save_credentials(key("anthropic", "default")));
  ASSERT_TRUE(store_->save_credentials(key("anthropic", "empty"), ""));
  auto named = row("anthropic-Tarnic");
  // Fatal, because the columns are indexed below and a missing row comes back empty.
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(text(named[0]), "anthropic");
  EXPECT_EQ(text(named[1]), "Tarnic");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row("anthropic")[1]));
  EXPECT_EQ(text(row("anthropic-")[1]), "");
  EXPECT_EQ(text(named[3]), text(named[4]));  // first save: same time twice
  // All parts have a fixed width, so comparing two such times as text also compares them in time;
  // the later check with EXPECT_GT relies on it.
  EXPECT_TRUE(std::regex_match(text(named[3]), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));

  // A second save keeps provider, profile and created_at; replaces the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store_->save_credentials(key("anthropic", "second"), "Tarnic"));
  auto again = row("anthropic-Tarnic");
  EXPECT_EQ(text(again[3]), text(named[3]));
  EXPECT_GT(text(again[4]), text(named[4]));
  EXPECT_EQ(std::get<ApiKeyMethod>(store_->load_credentials("anthropic", "Tarnic").value()->method).key, "second");

  // Two providers can share a row id: the row keeps its columns, the last save wins.
  ASSERT_TRUE(store_->save_credentials(key("anthropic-Tarnic", "shared")));
  EXPECT_EQ(text(row("anthropic-Tarnic")[0]), "anthropic");
  EXPECT_EQ(store_->load_credentials("anthropic", "Tarnic").value()->provider, "anthropic-Tarnic");
  EXPECT_EQ(std::get<std::int64_t>(pool_->query("SELECT COUNT(*) FROM tarnic_credentials").value()[0][0]), 3);

  // Delete: absent ids succeed too.
  ASSERT_TRUE(store_->delete_credentials("nobody"));
  ASSERT_TRUE(store_->delete_credentials("anthropic"));
  EXPECT_EQ(store_->load_credentials("anthropic").value(), std::nullopt);
  EXPECT_FALSE(store_->credentials_exist("anthropic").value());
}

TEST_F(CredentialStore, FailureTexts) {
  // The row is inserted past the store, since saving a record could not produce JSON without a
  // method. The text is 26 characters long, and its closing brace gives the column 26 in the
  // message below.
  ASSERT_TRUE(
      pool_->execute("INSERT INTO tarnic_credentials VALUES ('velmora-app', 'velmora-app', NULL, "
                     "'{\"provider\":\"velmora-app\"}', 'a', 'a')"));
  auto bad = store_->load_credentials("velmora-app");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Configuration error: Failed to parse stored credentials for 'velmora-app': missing field `method` at "
            "line 1 column 26");
  // The existence check does not parse the JSON, so a row that cannot be loaded still counts as
  // present.
  EXPECT_TRUE(store_->credentials_exist("velmora-app").value());

  // With the table gone each of the four operations fails for the same SQLite reason, which shows
  // that each one puts its own prefix before the text it passes on.
  ASSERT_TRUE(pool_->execute("DROP TABLE tarnic_credentials"));
  const std::string why = "no such table: tarnic_credentials";
  EXPECT_EQ(store_->save_credentials(key("p", "k")).error().display(),
            "Configuration error: Failed to save credentials to DB: " + why);
  EXPECT_EQ(store_->load_credentials("p").error().display(),
            "Configuration error: Failed to load credentials from DB: " + why);
  EXPECT_EQ(store_->delete_credentials("p").error().display(),
            "Configuration error: Failed to delete credentials from DB: " + why);
  EXPECT_EQ(store_->credentials_exist("p").error().display(),
            "Configuration error: Failed to check credentials in DB: " + why);
}

}  // namespace
