/*
 * Round-trips a part file's validator record through the real file system and pins down its exact
 * bytes. A write puts the validator text on one line and the size on the next, in a sibling file
 * named after the part file plus ".validator"; a read gives the same value back, or nullopt when
 * that file is missing or malformed. Failed writes are checked by error kind and message. Each
 * test works in temporary directories, so nothing carries over between tests.
 */
#include "common/part_validator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace common {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PartValidator. Failed comparisons then show the text and size, with "unknown" for a missing
// size.
void PrintTo(const PartValidator& v, std::ostream* os) {
  *os << "{" << v.validator << ", " << (v.total ? std::to_string(*v.total) : std::string("unknown")) << "}";
}
}  // namespace common

namespace {

namespace fs = std::filesystem;
using common::PartValidator;

TEST(PartValidator, WrittenAsTwoLinesAndReadBack) {
  struct Row {
    const char* name;
    PartValidator value;
    std::string text;  // the file as written
  };
  // An unknown size still gets its own empty line, so that text ends in two line breaks. The
  // largest size is 2^64 - 1, the top of an unsigned 64-bit integer.
  const Row rows[] = {
      {"strong ETag and size", {"\"65f1c0a2-5dc\"", 1500}, "\"65f1c0a2-5dc\"\n1500\n"},
      {"Last-Modified, size unknown",
       {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
       "Wed, 21 Oct 2015 07:28:00 GMT\n\n"},
      {"the largest size", {"\"v\"", 18446744073709551615u}, "\"v\"\n18446744073709551615\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory per row keeps a file left by one row from satisfying the next.
    test_support::TempDir dir;
    const fs::path part = dir / "model.quib.part";
    ASSERT_TRUE(common::write_part_validator(part, row.value));
    EXPECT_EQ(common::part_validator_path(part), dir / "model.quib.part.validator");
    EXPECT_EQ(test_support::read_file(dir / "model.quib.part.validator"), row.text);
    EXPECT_FALSE(fs::exists(dir / "model.quib.part.validator.tmp"));
    EXPECT_EQ(common::read_part_validator(part), row.value);
    ASSERT_TRUE(common::remove_part_validator(part));
    EXPECT_FALSE(fs::exists(dir / "model.quib.part.validator"));
    EXPECT_EQ(common::read_part_validator(part), std::nullopt);
    ASSERT_TRUE(common::remove_part_validator(part));  // nothing left to remove is no error
  }
}

// A validator file that is not exactly what a write leaves reads as none, so
// its part file starts over rather than resuming as an unknown version.
TEST(PartValidator, AnythingElseReadsAsNone) {
  struct Row {
    const char* name;
    std::string text;
  };
  // Most rows break one rule of the format. "no size line" differs from a valid unknown size by
  // one line break, and the size beyond 64 bits is one more than the largest accepted. The
  // 5000-character row is otherwise well formed, so only its length can rule it out.
  const Row rows[] = {
      {"empty", ""},
      {"no line break", "\"v\""},
      {"no size line", "\"v\"\n"},
      {"empty validator", "\n1500\n"},
      {"a size with a sign", "\"v\"\n+1500\n"},
      {"a size with a space", "\"v\"\n1500 \n"},
      {"a size beyond 64 bits", "\"v\"\n18446744073709551616\n"},
      {"a third line", "\"v\"\n1500\nmore\n"},
      {"a carriage return", "\"v\"\r\n1500\n"},
      {"too long", std::string(5000, 'v') + "\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    // Binary mode keeps the bytes as listed, and the temporary stream closes at the end of the
    // statement, so the text is on disk before the read.
    std::ofstream(dir / "p.part.validator", std::ios::binary) << row.text;
    EXPECT_EQ(common::read_part_validator(dir / "p.part"), std::nullopt);
  }
}

TEST(PartValidator, ThingsThatAreNotAFileReadAsNoneWithoutWaiting) {
  test_support::TempDir dir;
  fs::create_directory(dir / "folder.part.validator");
  EXPECT_EQ(common::read_part_validator(dir / "folder.part"), std::nullopt);
  // A FIFO with no writer: opening it must not wait for one.
  ASSERT_EQ(::mkfifo((dir / "fifo.part.validator").c_str(), 0600), 0);
  EXPECT_EQ(common::read_part_validator(dir / "fifo.part"), std::nullopt);
}

TEST(PartValidator, WrongInputIsRefusedWithItsKind) {
  struct Row {
    const char* name;
    PartValidator value;
    fs::path part;
    std::string kind, message;
  };
  test_support::TempDir dir;
  const Row rows[] = {
      {"empty validator", {"", 1}, dir / "a.part", "invalid", "the validator is empty or has a line break"},
      {"line break", {"\"a\"\n\"b\"", 1}, dir / "a.part", "invalid", "the validator is empty or has a line break"},
      {"missing folder", {"\"a\"", 1}, dir / "none" / "a.part", "io", "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = common::write_part_validator(row.part, row.value);
    // Stops here if the write succeeded, since there would be no error to inspect below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_FALSE(fs::exists(common::part_validator_path(row.part)));
  }
}

}  // namespace
