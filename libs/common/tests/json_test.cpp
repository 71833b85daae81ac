/*
 * Checks the two ways from JSON to a value: decode, which turns an already parsed Json into a C++
 * type, and parse, which turns text into a Json under a limit on nesting. Both tests are driven by
 * tables, in which an empty error or kind marks a row that must succeed. Failures are compared by
 * their exact text, including that of the underlying parser for plain syntax errors.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace {

using common::Json;
using common::json::decode;

struct DecodeCase {
  const char* name;
  std::string error;  // empty: decodes
  common::Result<bool> (*run)(const Json&);
  const char* input;
};

// Drops the decoded value and keeps only whether it worked. That gives each T the same signature,
// so that one table can hold pointers to all of them.
template <class T>
common::Result<bool> try_decode(const Json& v) {
  auto r = decode<T>(v);
  if (!r) return common::fail(r.error());
  return true;
}

TEST(JsonDecode, KindsAndReaderTexts) {
  // A whole number is fine for f64, but 10.0 stays a floating point in messages. For integers the
  // kind of mistake decides the wording: 300 for u8 is an invalid value, 1.5 for u32 an invalid
  // type.
  const DecodeCase cases[] = {
      {"string ok", "", try_decode<std::string>, R"("x")"},
      {"string from number", "invalid type: integer `10`, expected a string", try_decode<std::string>, "10"},
      {"f64 from string", R"(invalid type: string "10", expected f64)", try_decode<double>, R"("10")"},
      {"f64 from integer", "", try_decode<double>, "10"},
      {"bool from text", R"(invalid type: string "true", expected a boolean)", try_decode<bool>, R"("true")"},
      {"u32 negative", "invalid value: integer `-1`, expected u32", try_decode<std::uint32_t>, "-1"},
      {"u32 fractional", "invalid type: floating point `1.5`, expected u32", try_decode<std::uint32_t>, "1.5"},
      {"u8 too large", "invalid value: integer `300`, expected u8", try_decode<std::uint8_t>, "300"},
      {"i64 ok", "", try_decode<std::int64_t>, "-5"},
      {"string null", "invalid type: null, expected a string", try_decode<std::string>, "null"},
      {"optional null", "", try_decode<std::optional<std::string>>, "null"},
      {"optional wrong", "invalid type: boolean `true`, expected a string", try_decode<std::optional<std::string>>,
       "true"},
      {"vector of strings", "", try_decode<std::vector<std::string>>, R"(["a","b"])"},
      {"vector from map", "invalid type: map, expected a sequence", try_decode<std::vector<std::string>>, "{}"},
      {"vector item wrong", "invalid type: integer `1`, expected a string", try_decode<std::vector<std::string>>,
       R"(["a",1])"},
      {"string from sequence", "invalid type: sequence, expected a string", try_decode<std::string>, "[]"},
      {"float whole", "invalid type: floating point `10.0`, expected a string", try_decode<std::string>, "10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(Json::parse(c.input));
    if (c.error.empty()) {
      // error() is evaluated only if the check fails, so it is not called on a result that holds a
      // value.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace

namespace {

// `levels` arrays, one inside the other, around `inner`.
std::string nested(std::size_t levels, std::string_view inner = "") {
  // nested(2, "7") gives [[7]].
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitAndKeepsEverythingElse) {
  struct Row {
    const char* name;
    std::string text;
    std::string kind;     // empty: parses
    std::string message;  // the error text, or the value written back compactly
  };
  const std::string too_deep = "JSON nested deeper than 128 levels";
  const std::string arrays_at_limit = nested(common::json::kMaxDepth, "7");
  // Objects count as levels too: 127 arrays and one object make exactly 128.
  const std::string object_at_limit = std::string(127, '[') + R"({"k":1})" + std::string(127, ']');
  // The depths 128 and 129 are written out here and 128 in the message, so a change of kMaxDepth
  // means changing these rows. The unclosed row reports depth, not the missing brackets, since the
  // limit is passed before the text ends.
  const Row rows[] = {
      {"object", R"( {"b":1,"a":[true,null]} )", "", R"({"b":1,"a":[true,null]})"},
      {"scalar", "\"x\"", "", "\"x\""},
      {"arrays at the limit", arrays_at_limit, "", arrays_at_limit},
      {"an object at the limit", object_at_limit, "", object_at_limit},
      {"one level past the limit", nested(129), "too_deep", too_deep},
      {"an object past the limit", std::string(128, '[') + "{}" + std::string(128, ']'), "too_deep", too_deep},
      {"fifty thousand levels", nested(50000), "too_deep", too_deep},
      {"fifty thousand levels, never closed", std::string(50000, '['), "too_deep", too_deep},
      {"empty", "", "syntax",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"trailing text", R"({"a":1}x)", "syntax",
       "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - "
       "invalid literal; last read: '1}x'; expected end of input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = common::json::parse(row.text);
    if (row.kind.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // dump() writes without white space and keeps b before a, so member order is checked as
      // well.
      EXPECT_EQ(r->dump(), row.message);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, row.kind);
      EXPECT_EQ(r.error().message, row.message);
    }
  }
}

}  // namespace
