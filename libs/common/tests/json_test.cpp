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

template <class T>
common::Result<bool> try_decode(const Json& v) {
  auto r = decode<T>(v);
  if (!r) return common::fail(r.error());
  return true;
}

TEST(JsonDecode, KindsAndReaderTexts) {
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
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
