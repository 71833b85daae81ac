/*
 * Checks how UUIDs are made, written and parsed. Ids from v4 and v7 are tested for their form and
 * for being unique, with Python's uuid module as a second reader. The v7 ids must also increase
 * strictly: in a tight loop, within each of several threads, and when v7_at is given a time in the
 * past. Ids from v7 and v7_at are compared with each other, so both must continue from the last id
 * issued in the process.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "test_support/process.h"

namespace {

using common::Uuid;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(Uuid, VersionVariantAndTextForm) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  struct Row {
    const char* name;
    Uuid (*make)();
    int version;
  };
  const Row rows[] = {{"v4", &Uuid::v4, 4}, {"v7", &Uuid::v7, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 1000; ++i) {
      const Uuid id = row.make();
      const std::string text = id.to_string();
      ASSERT_TRUE(std::regex_match(text, canonical)) << text;
      EXPECT_EQ(id.version(), row.version);
      // Index 14 opens the third group: 8 digits, a dash, 4 digits and a dash come before it.
      EXPECT_EQ(text[14], static_cast<char>('0' + row.version));
      EXPECT_EQ(id.variant_bits(), 0b10);
      // Index 19 opens the fourth group. Its top two bits are the variant, 10, which leaves 1000
      // to 1011, so the digit is 8, 9, a or b.
      EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
      std::string simple = text;
      std::erase(simple, '-');
      EXPECT_EQ(id.to_simple_string(), simple);
      EXPECT_EQ(Uuid::parse(text).value(), id);
    }
  }
}

TEST(Uuid, VersionSevenCarriesTheClock) {
  const auto before = now_ms();
  const Uuid id = Uuid::v7();
  const auto after = now_ms();
  // Both clock readings are cut to whole milliseconds, as the id's time is, so an equal value is
  // allowed.
  EXPECT_GE(id.unix_ms(), before);
  EXPECT_LE(id.unix_ms(), after + 1);  // a used-up counter may borrow the next millisecond
}

// Python's own UUID module reads the version, variant and time field of our ids.
TEST(Uuid, IndependentReaderAgrees) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::vector<Uuid> ids;
  std::string input;
  // Even positions are v7 and odd ones v4, ten of each.
  for (int i = 0; i < 20; ++i) ids.push_back(i % 2 ? Uuid::v4() : Uuid::v7());
  for (const auto& id : ids) input += id.to_string() + "\n";
  auto r = test_support::run({"python3", "-c",
                              "import sys, uuid\n"
                              "for line in sys.stdin.read().split():\n"
                              "    u = uuid.UUID(line)\n"
                              "    print(str(u) == line, u.version, u.variant == uuid.RFC_4122, u.int >> 80)\n"},
                             {.stdin_text = input});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  for (const auto& id : ids) {
    std::string same, rfc;
    int version = 0;
    std::uint64_t ms = 0;
    ASSERT_TRUE(out >> same >> version >> rfc >> ms);
    EXPECT_EQ(same, "True");
    EXPECT_EQ(version, id.version());
    EXPECT_EQ(rfc, "True");
    // The script prints the top 48 of the 128 bits for every id, but only in version 7 do they
    // hold the time.
    if (version == 7) {
      EXPECT_EQ(ms, id.unix_ms());
    }
  }
}

TEST(Uuid, ManyAreUnique) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_TRUE(seen.insert(Uuid::v4().to_string()).second);
    ASSERT_TRUE(seen.insert(Uuid::v7().to_string()).second);
  }
}

TEST(Uuid, VersionSevenStrictlyIncreasesInATightLoop) {
  std::vector<Uuid> ids(100'000);
  for (auto& id : ids) id = Uuid::v7();
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    // Text order is the same as byte order.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
  // Many fell into one millisecond, so the counter carried the order.
  std::size_t same_ms = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) same_ms += ids[i].unix_ms() == ids[i - 1].unix_ms();
  EXPECT_GT(same_ms, ids.size() / 2);
}

TEST(Uuid, VersionSevenStrictlyIncreasesAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25'000;
  // All ids have their place before the threads start, so each thread writes only to its own inner
  // vector and no lock is needed.
  std::vector<std::vector<Uuid>> made(kThreads, std::vector<Uuid>(kPerThread));
  {
    // A jthread joins when destroyed, so the closing brace of this block ensures that all ids are
    // written before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (auto& id : made[t]) id = Uuid::v7();
      });
    }
  }
  std::set<Uuid> all;
  for (const auto& ids : made) {
    // Order is required only within a thread. Across threads the ids must just be distinct, which
    // the set's size shows: 4 * 25000 = 100000.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Uuid, VersionSevenNeverGoesBackWithTheClock) {
  const Uuid first = Uuid::v7();
  // The clock steps back a minute, then stands still for longer than the counter lasts.
  const std::uint64_t back = first.unix_ms() - 60'000;
  Uuid last = first;
  for (int i = 0; i < 10'000; ++i) {
    const Uuid id = Uuid::v7_at(back);
    // The first round compares with an id made from the real clock, so a generator that trusted
    // the earlier time would fail at once.
    ASSERT_LT(last, id) << i;
    ASSERT_EQ(id.version(), 7);
    last = id;
  }
  // 10000 ids need at least two borrowed milliseconds beyond the first id's.
  EXPECT_GE(last.unix_ms(), first.unix_ms() + 2);
  // The upper limit catches a generator that borrows too freely: one millisecond per id would end
  // 10000 ahead.
  EXPECT_LE(last.unix_ms(), first.unix_ms() + 10);
  EXPECT_LT(last, Uuid::v7());
}

TEST(Uuid, ParsesTextAndRefusesOtherForms) {
  struct Row {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // Upper case is accepted but written back in lower case. The form without dashes is refused,
  // although to_simple_string produces it.
  const Row rows[] = {
      {"0190a4c2-7b1e-7c3d-9f00-0123456789ab", "0190a4c2-7b1e-7c3d-9f00-0123456789ab"},
      {"0190A4C2-7B1E-7C3D-9F00-0123456789AB", "0190a4c2-7b1e-7c3d-9f00-0123456789ab"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"0190a4c2-7b1e-7c3d-9f00-0123456789a", nullptr},
      {"0190a4c2-7b1e-7c3d-9f00-0123456789abc", nullptr},
      {"0190a4c27b1e-7c3d-9f00-0123456789abc", nullptr},
      {"0190a4c2-7b1e-7c3d-9f00_0123456789ab", nullptr},
      {"0190a4c2-7b1e-7c3d-9f00-0123456789ag", nullptr},
      {"{190a4c2-7b1e-7c3d-9f00-0123456789ab}", nullptr},
      {"0190a4c27b1e7c3d9f000123456789ab", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = Uuid::parse(row.text);
    // is_valid must agree with parse on every row.
    EXPECT_EQ(Uuid::is_valid(row.text), row.canonical != nullptr);
    if (row.canonical) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->to_string(), row.canonical);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, std::string("invalid UUID `") + row.text + "`");
      EXPECT_EQ(r.error().kind, "invalid_uuid");
    }
  }
  EXPECT_TRUE(Uuid().is_nil());
  // The time is the first 12 hex digits, 0190a4c2 and 7b1e, read as one 48-bit number.
  EXPECT_EQ(Uuid::parse("0190a4c2-7b1e-7c3d-9f00-0123456789ab")->unix_ms(), 0x0190a4c27b1eull);
}

}  // namespace
