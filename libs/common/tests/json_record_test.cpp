/*
 * Exercises the record reader and writer on small types whose JSON form is declared here, through
 * RecordOf, VariantsOf and Codec specializations. Text is read into nodes that carry positions,
 * and the specializations turn those nodes into values; already parsed values enter through decode
 * instead and give the same errors without a place. Error texts are compared word for word, so a
 * change of wording breaks these tests. The text parser is also compared with Json::parse on valid
 * and malformed input.
 */
#include "common/json_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using common::Json;
namespace json = common::json;

// One member of every kind the reader knows.
struct Inner {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const Inner&) const = default;
};

enum class Method { ApiKey, OAuth };

// The members stand in the same order as in RecordOf<Kinds>, and the tests fill them by position,
// as in Kinds{"t", false, 1, 0.5, ...}. Moving one here means moving it in those initializers as
// well.
struct Kinds {
  std::string text;
  bool flag = false;
  std::uint32_t count = 0;
  double size = 0;
  std::vector<std::string> tags;
  Inner inner;
  Method method = Method::ApiKey;
  std::optional<std::string> note;
  // Takes JSON of whatever shape, such as [null,{}]; a null still reads as empty, not as a held
  // null value.
  std::optional<Json> extra;
  // This initializer is the value a record without "tier" gets. Unlike for the optionals, a null
  // is an error here.
  std::string tier = "lite";
  bool operator==(const Kinds&) const = default;
};

// Written without absent optionals.
struct Credential {
  std::string provider;
  std::optional<std::string> org_id;
  std::uint64_t updated_at = 0;
};

// A type with a form of its own: a number written as "0x..." text.
struct Hex {
  std::uint32_t value = 0;
};

struct Flags {
  Hex mask;
};

// A union told apart by a "type" member that may stand anywhere in the object.
struct ApiKey {
  std::string key;
  bool operator==(const ApiKey&) const = default;
};
struct OAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const OAuth&) const = default;
};
using AuthMethod = std::variant<ApiKey, OAuth>;

}  // namespace

// The specializations stand between the two unnamed namespaces because they must be declared in a
// namespace that encloses the primary template. They can still name Inner, as members of an
// unnamed namespace are visible in the rest of the file.
template <>
struct common::json::RecordOf<Inner> {
  static const Record<Inner>& get() {
    // Built on first use and shared by later calls. The order of the calls sets the order of
    // written members and the positions of the array form, so ["n",2] fills name and then count.
    static const auto record = Record<Inner>("Inner").required("name", &Inner::name).required("count", &Inner::count);
    return record;
  }
};

template <>
struct common::json::VariantsOf<Method> {
  static const Variants<Method>& get() {
    static const Variants<Method> variants{{"api_key", Method::ApiKey}, {"o_auth", Method::OAuth}};
    return variants;
  }
};

template <>
struct common::json::RecordOf<Kinds> {
  static const Record<Kinds>& get() {
    // Ten entries, the number quoted by "expected struct Kinds with 10 elements". In the array
    // form an optional entry must still hold its place, if only with null, while a defaulted one
    // may be missing at the end: nine items read, eight do not.
    static const auto record = Record<Kinds>("Kinds")
                                   .required("text", &Kinds::text)
                                   .required("flag", &Kinds::flag)
                                   .required("count", &Kinds::count)
                                   .required("size", &Kinds::size)
                                   .required("tags", &Kinds::tags)
                                   .required("inner", &Kinds::inner)
                                   .required("method", &Kinds::method)
                                   .optional("note", &Kinds::note)
                                   .optional("extra", &Kinds::extra)
                                   .defaulted("tier", &Kinds::tier);
    return record;
  }
};

template <>
struct common::json::RecordOf<Credential> {
  static const Record<Credential>& get() {
    // With Absent::omit an empty org_id leaves no member behind, where plain optional entries
    // write null.
    static const auto record = Record<Credential>("Credential")
                                   .required("provider", &Credential::provider)
                                   .optional("org_id", &Credential::org_id, Absent::omit)
                                   .required("updated_at", &Credential::updated_at);
    return record;
  }
};

template <>
struct common::json::Codec<Hex> {
  static ReadResult<Hex> read(const Node& node) {
    // Must come before get_ref, which throws when the value holds another type.
    if (!node.is_string()) return std::unexpected(wrong_kind(node, "a hex string"));
    const auto& text = node.scalar.get_ref<const std::string&>();
    // At least one digit has to follow the prefix, hence three characters. Searching backwards
    // from position 0 can only match at the very start, so rfind serves as a prefix test that does
    // not scan the rest.
    if (text.size() < 3 || text.rfind("0x", 0) != 0) {
      return std::unexpected(error_at(node, invalid_value(node.scalar, "a hex string")));
    }
    // For "0x1f" the text from index 2 is "1f", read in base 16 as 31.
    return Hex{static_cast<std::uint32_t>(std::stoul(text.substr(2), nullptr, 16))};
  }
  static Json write(const Hex& value) { return fmt::format("0x{:x}", value.value); }
};

template <>
struct common::json::RecordOf<Flags> {
  static const Record<Flags>& get() {
    static const auto record = Record<Flags>("Flags").required("mask", &Flags::mask);
    return record;
  }
};

template <>
struct common::json::RecordOf<ApiKey> {
  static const Record<ApiKey>& get() {
    static const auto record =
        Record<ApiKey>("").expecting("struct variant AuthMethod::ApiKey").required("key", &ApiKey::key);
    return record;
  }
};

template <>
struct common::json::RecordOf<OAuth> {
  static const Record<OAuth>& get() {
    static const auto record = Record<OAuth>("")
                                   .expecting("struct variant AuthMethod::OAuth")
                                   .required("access_token", &OAuth::access_token)
                                   .optional("refresh_token", &OAuth::refresh_token, Absent::omit)
                                   .optional("expires_at", &OAuth::expires_at, Absent::omit);
    return record;
  }
};

// Reads the tag first and hands the rest to the chosen record. The tag must be taken out of the
// body for the array form, where it would otherwise fill the first position and shift the others
// by one.
template <>
struct common::json::Codec<AuthMethod> {
  enum class Type { api_key, o_auth };

  static ReadResult<AuthMethod> read(const Node& node) {
    static const Variants<Type> types{{"api_key", Type::api_key}, {"o_auth", Type::o_auth}};
    // The tag, and the body without it.
    const Node* tag = nullptr;
    // A copy, so that members can be taken out while node stays whole. It keeps the positions of
    // node, which is why {"type":"o_auth"} reports its missing access_token at column 17, the
    // closing brace of the original text.
    Node body = node;
    if (node.is_object()) {
      body.members.clear();
      for (const auto& member : node.members) {
        if (member.key != "type") {
          body.members.push_back(member);
        } else if (tag != nullptr) {
          // The reader of the body does not see "type", so a repeated tag has to be caught here.
          // The position is the end of the second key: column 24 in
          // {"type":"api_key","type":"api_key"}.
          return std::unexpected(ReadError{duplicate_field("type"), member.key_end});
        } else {
          // Points into node, whose members stay put; a pointer into body could dangle when
          // push_back reallocates.
          tag = &member.value;
        }
      }
      // Reported at the end of the object, since only there is it sure that no tag follows: column
      // 11 in {"key":"k"}.
      if (tag == nullptr) return std::unexpected(ReadError{missing_field("type"), node.end});
    } else if (node.is_array() && !node.items.empty()) {
      tag = &node.items.front();
      body.items.erase(body.items.begin());
    } else {
      // Scalars and the empty array, which has no first item to serve as a tag, end up here.
      return std::unexpected(wrong_kind(node, "internally tagged enum AuthMethod"));
    }
    auto type = types.read(*tag);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == Type::api_key) return read_value<ApiKey>(body);
    return read_value<OAuth>(body);
  }

  static Json write(const AuthMethod& method) {
    Json out = Json::object();
    // Set before the body is merged so that "type" is written first.
    out["type"] = std::holds_alternative<ApiKey>(method) ? "api_key" : "o_auth";
    std::visit([&](const auto& body) { out.update(write_value(body)); }, method);
    return out;
  }
};

namespace {

// Members in any order, around white space; unknown members are skipped, also
// repeated ones.
TEST(JsonRecord, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  const std::pair<const char*, std::string> texts[] = {
      {"declaration order", R"({"name":"n","count":2})"},
      {"any order", R"({"count":2,"name":"n"})"},
      {"unknown members skipped, also repeated ones", R"({"plan":{"x":[1,2]},"plan":null,"name":"n","count":2})"},
      {"whitespace and line breaks", "\n\t{\r\n \"name\" : \"n\",\n \"count\": 2 }\n\n"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    auto r = json::read_record<Inner>(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, (Inner{"n", 2}));
  }
}

// Text that is not one JSON value fails where reading stopped, before any
// member is looked at. (The rules for members are tested on the records
// themselves, beside them.)
TEST(JsonRecord, MalformedTextFailsWhereReadingStopped) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"trailing garbage", R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {"second value", "null null", "trailing characters at line 1 column 6"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"missing value", R"({"id": })", "expected value at line 1 column 8"},
      {"missing colon", R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {"trailing comma", R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {"unclosed object", R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {"unclosed string", R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {"bad escape", R"({"id":"a\qb"})", "invalid escape at line 1 column 10"},
      {"single quotes", R"({'id':1})", "key must be a string at line 1 column 2"},
      {"bad literal", R"({"id":tru})", "expected ident at line 1 column 10"},
      {"leading zero", R"({"id":01})", "invalid number at line 1 column 8"},
      {"missing comma", R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {"raw line break in text", "{\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = json::read_record<Inner>(row.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.error);
  }
}

// Each row puts one member of a valid record to a value of its own.
TEST(JsonRecord, EveryMemberKindChecksItsValue) {
  const Json base =
      Json::parse(R"({"text":"t","flag":true,"count":3,"size":1.5,"tags":["a"],"inner":{"name":"n","count":2},)"
                  R"("method":"o_auth","note":"x","extra":{"any":[1,"x"]}})");
  struct Row {
    const char* key;
    const char* value;  // JSON text; empty: the member is removed
    std::string error;  // empty: reads
  };
  // Both sides of the u32 limit are here: 4294967295 fits and 4294967296, one more, is an invalid
  // value. A fraction is an invalid type instead, and a whole number such as 7 is accepted for the
  // f64 member.
  const Row rows[] = {
      {"text", "5", "invalid type: integer `5`, expected a string"},
      {"flag", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"flag", "1", "invalid type: integer `1`, expected a boolean"},
      {"count", "-1", "invalid value: integer `-1`, expected u32"},
      {"count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"count", "1.5", "invalid type: floating point `1.5`, expected u32"},
      {"count", "4294967295", ""},
      {"size", R"("1")", R"(invalid type: string "1", expected f64)"},
      {"size", "7", ""},
      {"tags", "{}", "invalid type: map, expected a sequence"},
      {"tags", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"tags", "[]", ""},
      {"inner", R"("x")", R"(invalid type: string "x", expected struct Inner)"},
      {"inner", R"({"name":"n"})", "missing field `count`"},
      {"inner", R"({"name":"n","count":1,"count":2})", ""},  // duplicates cannot survive a parsed value
      {"inner", R"(["n"])", "invalid length 1, expected struct Inner with 2 elements"},
      {"inner", R"(["n",1])", ""},
      {"method", "1", "invalid type: integer `1`, expected variant identifier"},
      {"method", R"("oauth")", "unknown variant `oauth`, expected one of `api_key`, `o_auth`"},
      {"method", R"("api_key")", ""},
      {"note", "false", "invalid type: boolean `false`, expected a string"},
      {"note", "null", ""},
      {"note", "", ""},
      {"extra", "[null,{}]", ""},
      {"text", "", "missing field `text`"},
      {"tier", R"("core")", ""},
      {"tier", "null", "invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + row.value);
    Json doc = base;
    // Removing a member and setting it to null are different cases: "tier" falls back to its
    // default when missing and fails on null.
    if (*row.value == '\0') {
      doc.erase(row.key);
    } else {
      doc[row.key] = Json::parse(row.value);
    }
    // A parsed value (command arguments) reports no place; text reports one.
    auto from_value = json::decode<Kinds>(doc);
    auto from_text = json::read_record<Kinds>(doc.dump());
    if (row.error.empty()) {
      ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
      ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
      EXPECT_EQ(*from_value, *from_text);
    } else {
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().message, row.error);
      ASSERT_FALSE(from_text.has_value());
      EXPECT_TRUE(from_text.error().message.starts_with(row.error + " at line 1 column ")) << from_text.error().message;
    }
  }
}

TEST(JsonRecord, NestedRecordsAndDefaults) {
  const std::string text =
      "{\n"
      "  \"text\": \"t\", \"flag\": false, \"count\": 1, \"size\": 0.25, \"tags\": [], \"method\": \"api_key\",\n"
      "  \"inner\": {\"name\": \"n\",\n"
      "            \"name\": \"m\"}\n"
      "}";
  // The fourth line has twelve spaces before the second "name", whose closing quote is thus column
  // 18. The missing count goes unreported because the repeated key is met before the object ends.
  auto dup = json::read_record<Kinds>(text);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `name` at line 4 column 18");

  // The outer record lacks nearly all its members too, but the inner one is read first and fails
  // at its own closing brace, column 21.
  auto missing = json::read_record<Kinds>(R"({"inner":{"name":"n"}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `count` at line 1 column 21");

  // A defaulted member keeps its default when absent, also off the end of the array form.
  auto short_array = json::read_record<Kinds>(R"(["t",true,3,1.5,["a"],["n",2],"o_auth",null,null])");
  ASSERT_TRUE(short_array.has_value()) << short_array.error().message;
  EXPECT_EQ(short_array->tier, "lite");
  EXPECT_EQ(short_array->inner, (Inner{"n", 2}));
  EXPECT_EQ(short_array->method, Method::OAuth);
  auto without_extra = json::read_record<Kinds>(R"(["t",true,3,1.5,["a"],["n",2],"o_auth",null])");
  ASSERT_FALSE(without_extra.has_value());
  EXPECT_EQ(without_extra.error().message,
            "invalid length 8, expected struct Kinds with 10 elements at line 1 column 44");

  // Optional and listed records through the same reader.
  auto list = json::read_record<std::vector<Inner>>(R"([{"name":"a","count":1},["b",2],{"count":3}])");
  // Object and array form may be mixed in one list. Column 43 is the brace closing the third item.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "missing field `name` at line 1 column 43");
  auto none = json::read_record<std::optional<Inner>>(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(JsonRecord, CommandArgumentsReadThroughDecoder) {
  auto inner = json::decode<Inner>(Json::parse(R"({"name":"n","count":2})"));
  ASSERT_TRUE(inner.has_value()) << inner.error().message;
  EXPECT_EQ(*inner, (Inner{"n", 2}));

  auto wrong = json::decode<Inner>(Json(5));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct Inner");
  EXPECT_EQ(wrong.error().kind, "invalid_type");

  auto missing = json::decode<Inner>(Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `name`");
  EXPECT_EQ(missing.error().kind, "missing_field");

  auto method = json::decode<std::optional<Method>>(Json("nope"));
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().message, "unknown variant `nope`, expected one of `api_key`, `o_auth`");
  EXPECT_EQ(json::decode<std::vector<Inner>>(Json::parse(R"([["a",1]])"))->at(0), (Inner{"a", 1}));
  EXPECT_STREQ(json::Decoder<std::optional<Inner>>::expected(), "struct Inner");
}

TEST(JsonRecord, WritesInDeclarationOrder) {
  const Kinds kinds{"t", false, 1, 0.5, {}, {"n", 2}, Method::ApiKey, std::nullopt, std::nullopt, "lite"};
  EXPECT_EQ(json::write_record_text(kinds),
            R"({"text":"t","flag":false,"count":1,"size":0.5,"tags":[],"inner":{"name":"n","count":2},)"
            R"("method":"api_key","note":null,"extra":null,"tier":"lite"})");
  // Handlers may answer a record as a JSON value.
  Json as_value = kinds;
  EXPECT_EQ(as_value.dump(), json::write_record_text(kinds));

  EXPECT_EQ(json::write_record_text(Credential{"p", std::nullopt, 5}), R"({"provider":"p","updated_at":5})");
  EXPECT_EQ(json::write_record_text(Credential{"p", "o", 18446744073709551615ull}),
            R"({"provider":"p","org_id":"o","updated_at":18446744073709551615})");

  // Only the quote, the backslash and control characters are escaped; other text stays UTF-8.
  EXPECT_EQ(json::write_record_text(Inner{"q\"b\\s\n\x01\x1f/é😀", 0}),
            "{\"name\":\"q\\\"b\\\\s\\n\\u0001\\u001f/é😀\",\"count\":0}");
}

TEST(JsonRecord, RoundTripsWriteThenRead) {
  // 0.1 has no exact binary form, so the comparison below holds only if the writer prints enough
  // digits to get the same double back. The second sample has empty texts, an empty list and empty
  // optionals.
  const Kinds samples[] = {
      Kinds{"t",
            true,
            4294967295u,
            0.1,
            {"a", "", "é"},
            {"n", 7},
            Method::OAuth,
            "note",
            Json::parse(R"({"b":[1,2.5,null]})"),
            "core"},
      Kinds{"", false, 0, -1e-300, {}, {"", 0}, Method::ApiKey, std::nullopt, std::nullopt, ""},
  };
  for (const auto& sample : samples) {
    auto text = json::write_record_text(sample);
    SCOPED_TRACE(text);
    auto back = json::read_record<Kinds>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, sample);
  }
  auto cred = json::read_record<Credential>(json::write_record_text(Credential{"p", std::nullopt, 5}));
  ASSERT_TRUE(cred.has_value());
  EXPECT_FALSE(cred->org_id.has_value());
}

TEST(JsonRecord, TypesWithAFormOfTheirOwn) {
  auto flags = json::read_record<Flags>(R"({"mask":"0x1f"})");
  ASSERT_TRUE(flags.has_value()) << flags.error().message;
  EXPECT_EQ(flags->mask.value, 0x1fu);
  EXPECT_EQ(json::write_record_text(*flags), R"({"mask":"0x1f"})");

  // A number is of the wrong type, while text without the prefix is the right type with a wrong
  // value, so the two errors start differently.
  auto wrong = json::read_record<Flags>(R"({"mask":5})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected a hex string at line 1 column 9");
  auto bad = json::read_record<Flags>(R"({"mask":"12"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(invalid value: string "12", expected a hex string at line 1 column 12)");
}

TEST(JsonRecord, TaggedUnionThroughCodec) {
  struct Row {
    const char* text;
    std::optional<AuthMethod> read;  // nullopt: fails with `error`
    std::string error = {};
  };
  // Covers the tag in first and last place, and the array form. For ["api_key"] the length is
  // given as 0, as the tag is gone from the body by the time the record counts its items.
  const Row rows[] = {
      {R"({"type":"api_key","key":"k"})", ApiKey{"k"}},
      {R"({"access_token":"a","refresh_token":null,"type":"o_auth"})", OAuth{"a", std::nullopt, std::nullopt}},
      {R"(["o_auth","a","r",5])", OAuth{"a", "r", 5}},
      {R"({"key":"k"})", std::nullopt, "missing field `type` at line 1 column 11"},
      {R"({"type":"oauth"})", std::nullopt,
       "unknown variant `oauth`, expected one of `api_key`, `o_auth` at line 1 column 15"},
      {R"({"type":"api_key","type":"api_key"})", std::nullopt, "duplicate field `type` at line 1 column 24"},
      {R"({"type":7})", std::nullopt, "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":"o_auth"})", std::nullopt, "missing field `access_token` at line 1 column 17"},
      {R"(["api_key"])", std::nullopt,
       "invalid length 0, expected struct variant AuthMethod::ApiKey with 1 element at line 1 column 11"},
      {R"("api_key")", std::nullopt,
       R"(invalid type: string "api_key", expected internally tagged enum AuthMethod at line 1 column 9)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = json::read_record<AuthMethod>(row.text);
    if (row.read) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *row.read);
      // Writing gives the object form, so the value from the array row is read back through the
      // other branch of the codec.
      auto again = json::read_record<AuthMethod>(json::write_record_text(*r));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    }
  }
  EXPECT_EQ(json::write_record_text(AuthMethod(OAuth{"a", "r", std::nullopt})),
            R"({"type":"o_auth","access_token":"a","refresh_token":"r"})");
}

// The tree must hold what an independent JSON parser reads from the same text.
TEST(JsonText, AgreesWithAnotherParser) {
  // Has the borders of the 64-bit integer types and one step beyond them, where a number no longer
  // fits. 1e-400 is too small for a double and still valid, whereas 1e400 is too large and sits
  // among the malformed texts.
  const char* valid[] = {
      "0",
      "-0",
      "-12",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5e3",
      "1E-2",
      "-0.0",
      "1e-400",
      "123456789012345678901234567890",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\u20ac\ud83d\ude00")",
      "\"é€😀\"",
      R"("\u0000x")",
      "[]",
      "{}",
      " [ 1 , [ [ ] ] , { \"a\" : { } } ] ",
      "\t\r\n{\"k\":[true,false,null]}\n",
      R"({"b":1,"a":2,"c":{"z":[1,{"y":null}]}})",
  };
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    auto ours = json::parse_text(text);
    ASSERT_TRUE(ours.has_value()) << json::with_position(ours.error()).message;
    EXPECT_EQ(ours->to_json(), Json::parse(text));
  }
  const char* malformed[] = {
      "",
      "[1,]",
      R"({"a":1,})",
      "01",
      "1.",
      ".5",
      "+1",
      "[1 2]",
      R"("\x")",
      "\"a",
      "tru",
      "nul",
      "nulll",
      "NaN",
      "Infinity",
      "[1]x",
      "1 2",
      "[",
      R"({"a" 1})",
      R"({1:2})",
      "1e400",
      "-",
      "1e",
      "1e+",
      "\"\x01\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\u12g4")",
      "\"\xc0\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "{\"a\":1}}",
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    // Confirms first that the other parser refuses the text as well. The false turns its
    // exceptions off, so failure comes back as a discarded value.
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded());
    EXPECT_FALSE(json::parse_text(text).has_value());
  }
}

TEST(JsonText, NestingIsBounded) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse_text(nested(128)).has_value());
  auto deep = json::parse_text(nested(129));
  ASSERT_FALSE(deep.has_value());
  // The 129th bracket is the first one too many, hence the column.
  EXPECT_EQ(json::with_position(deep.error()).message, "recursion limit exceeded at line 1 column 129");
  // A million open brackets must end in an error, not use up the call stack.
  EXPECT_FALSE(json::parse_text(std::string(1'000'000, '[')).has_value());
}

}  // namespace
