// The signed-in user's record as the identity service sends it and as the
// interface receives it: the reading rules and error texts of the record
// reader on the record itself.
#include "commands/auth/user_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::Json;
using velmora::app::commands::auth::UserInfo;
namespace json = common::json;

// This text and full_user() describe the same user and must be changed together, since the reading
// cases and the decoder test compare one with the other. Its "bio" is null, so leaving that member
// out, as some cases do, gives the same record.
constexpr const char* kUser =
    R"({"id":"u1","email":"a@b.c","handle":"ann","displayName":"Ann","bio":null,)"
    R"("avatarUrl":"https://x/a.png","isEmailVerified":true,"createdAt":"2024-01-01T00:00:00Z","appRole":"admin"})";

// The values are given by position, in the order in which the record declares its members. That is
// also the order of the array form and of the written text.
UserInfo full_user() {
  return UserInfo{"u1", "a@b.c", "ann", "Ann", std::nullopt, "https://x/a.png", true, "2024-01-01T00:00:00Z", "admin"};
}

struct TextCase {
  const char* name;
  // An owning string is needed because one case joins its text at run time.
  std::string text;
  std::string error;  // empty: reads as `full_user()` changed by `expect`
  // A plain function pointer is enough, since the lambdas in the table capture nothing. It is used
  // only for cases that read successfully; null means that full_user() is expected unchanged.
  void (*expect)(UserInfo&) = nullptr;
};

// Besides the values, the cases fix the exact error texts with line and column. In the duplicate
// case, column 14 is the closing quote of the second "id" key; in the missing case, column 10 is
// the closing brace, because absence is known only there. Unknown members may repeat, known ones
// may not. An object may leave out optional members, but the array form needs all nine elements,
// even a last null.
TEST(UserInfoRecord, ReadsTextByTheReadingRules) {
  const TextCase cases[] = {
      {"declaration order", kUser, ""},
      {"any order",
       R"({"appRole":"admin","createdAt":"2024-01-01T00:00:00Z","isEmailVerified":true,"avatarUrl":"https://x/a.png",)"
       R"("handle":"ann","displayName":"Ann","email":"a@b.c","id":"u1"})",
       ""},
      {"unknown members skipped, also repeated ones",
       R"({"plan":{"x":[1,2]},"plan":null,"id":"u1","email":"a@b.c","handle":"ann","displayName":"Ann",)"
       R"("avatarUrl":"https://x/a.png","isEmailVerified":true,"createdAt":"2024-01-01T00:00:00Z","appRole":"admin"})",
       ""},
      {"optionals absent",
       R"({"id":"u1","email":"a@b.c","handle":"ann","isEmailVerified":true,"createdAt":"2024-01-01T00:00:00Z"})", "",
       [](UserInfo& u) { u.display_name = u.avatar_url = u.app_role = std::nullopt; }},
      {"optionals null",
       R"({"id":"u1","email":"a@b.c","handle":"ann","displayName":null,"bio":null,"avatarUrl":null,)"
       R"("isEmailVerified":true,"createdAt":"2024-01-01T00:00:00Z","appRole":null})",
       "", [](UserInfo& u) { u.display_name = u.avatar_url = u.app_role = std::nullopt; }},
      {"array form with nulls", R"(  ["u1","a@b.c","ann",null,"bio",null,false,"2024",null]  )", "",
       [](UserInfo& u) {
         // The array case shares only some values with the usual user, so it replaces the whole
         // record and does not adjust single members.
         u = UserInfo{"u1", "a@b.c", "ann", std::nullopt, "bio", std::nullopt, false, "2024", std::nullopt};
       }},
      {"whitespace and line breaks", std::string("\n\t{\r\n") + std::string(kUser).substr(1) + "\n\n", ""},
      // Wrong input, with the place where reading stopped.
      {"duplicate", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"missing", R"({"id":"a"})", "missing field `email` at line 1 column 10"},
      {"missing boolean", R"({"id":"u1","email":"a@b.c","handle":"ann","createdAt":"2024"})",
       "missing field `isEmailVerified` at line 1 column 61"},
      {"number for text", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"text for boolean", R"({"isEmailVerified":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 25)"},
      {"null for required text", R"({"createdAt":null})", "invalid type: null, expected a string at line 1 column 17"},
      {"wrong kind on line 3", "{\n  \"id\": \"a\",\n  \"email\": true\n}",
       "invalid type: boolean `true`, expected a string at line 3 column 15"},
      {"map for text", R"({"id":{"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
      {"array too short", R"(["a","b"])",
       "invalid length 2, expected struct UserInfo with 9 elements at line 1 column 9"},
      {"array without trailing optional", R"(["u1","a@b.c","ann",null,null,null,true,"2024"])",
       "invalid length 8, expected struct UserInfo with 9 elements at line 1 column 47"},
      {"array too long", R"(["u1","a@b.c","ann",null,null,null,true,"2024",null,1])",
       "invalid length 10, expected struct UserInfo with 9 elements at line 1 column 54"},
      {"empty array", "[]", "invalid length 0, expected struct UserInfo with 9 elements at line 1 column 2"},
      {"null", "null", "invalid type: null, expected struct UserInfo at line 1 column 4"},
      {"text", R"("x")", R"(invalid type: string "x", expected struct UserInfo at line 1 column 3)"},
      {"number", " 12", "invalid type: integer `12`, expected struct UserInfo at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::read_record<UserInfo>(c.text);
    // An empty error text marks a case that must succeed. The ASSERT checks come before the result
    // or its error is used; when one fails, the test ends and the remaining cases do not run.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      UserInfo expected = full_user();
      if (c.expect) c.expect(expected);
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Here the value is already parsed JSON, so no text position is known and the messages end without
// "at line ... column ...". The error kind is checked as well, as a short word separate from the
// message.
TEST(UserInfoRecord, CommandArgumentsReadThroughDecoder) {
  auto user = json::decode<UserInfo>(Json::parse(kUser));
  ASSERT_TRUE(user.has_value()) << user.error().message;
  EXPECT_EQ(*user, full_user());

  auto wrong = json::decode<UserInfo>(Json(5));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct UserInfo");
  EXPECT_EQ(wrong.error().kind, "invalid_type");

  // An empty object lacks several required members, and the error names "id", the first one
  // declared.
  auto missing = json::decode<UserInfo>(Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `id`");
  EXPECT_EQ(missing.error().kind, "missing_field");
  // An optional record describes itself like the record inside it, so the error text for a wrong
  // kind does not change when the value may be absent.
  EXPECT_STREQ(json::Decoder<std::optional<UserInfo>>::expected(), "struct UserInfo");
}

// Empty optionals are written as null and not left out, so the written object has all nine members
// whatever the record holds.
TEST(UserInfoRecord, WritesInDeclarationOrderAndReadsBack) {
  UserInfo user{"u1", "a@b.c", "ann", std::nullopt, std::nullopt, std::nullopt, false, "2024", std::nullopt};
  EXPECT_EQ(json::write_record_text(user),
            R"({"id":"u1","email":"a@b.c","handle":"ann","displayName":null,"bio":null,"avatarUrl":null,)"
            R"("isEmailVerified":false,"createdAt":"2024","appRole":null})");
  // Handlers may answer a record as a JSON value.
  Json as_value = full_user();
  // The conversion to a JSON value must keep the members in declaration order. Comparing the
  // dumped text checks this, so both ways of answering give the same bytes.
  EXPECT_EQ(as_value.dump(), json::write_record_text(full_user()));

  // Writing and reading again must return an equal record, including "bio", which goes out as null
  // and comes back empty.
  auto back = json::read_record<UserInfo>(json::write_record_text(full_user()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full_user());
}

}  // namespace
