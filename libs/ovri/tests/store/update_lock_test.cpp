// Settings, version order and the update lock.
#include <gtest/gtest.h>

#include <thread>

#include "ovri/vivazo/settings.h"
#include "ovri/vivazo/update_lock.h"
#include "ovri/vivazo/version.h"
#include "store_test_util.h"

namespace {

using namespace store_test;
namespace vz = ovri::vivazo;

// Parses both sides of each pair and checks the sign of their comparison, then checks that
// malformed texts are refused. Some pairs appear in both directions, such as 0.3.0 against
// 0.3.0-beta.1, so a comparison that ignores argument order fails.
TEST(Version, OrderTable) {
  struct Row {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  const Row rows[] = {
      {"0.2.1", "0.3.0", -1},
      {"0.3.0", "0.3.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"0.3.0", "0.3.0-beta.1", 1},  // a release ranks above its pre-release
      {"0.3.0-beta.1", "0.3.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},       // shorter list ranks lower
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numeric identifiers numerically
      {"1.0.0-rc.1", "1.0.0-beta", 1},            // ASCII order
      {"1.0.0-Z", "1.0.0-a", -1},
      {"1.0.0", "1.0.0+build.1", -1},  // no build part ranks below any build part
      {"1.0.0+build.2", "1.0.0+build.10", -1},
      {"1.0.0+build.1", "1.0.0+build.1", 0},
      {"1.0.0+a", "1.0.0+1", 1},
      {"1.0.1", "1.0.0+zzz", 1},  // precedence first
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    auto a = vz::parse_version(row.a);
    auto b = vz::parse_version(row.b);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(a && b);
    auto o = vz::compare(*a, *b);
    // Folds the result to -1, 0 or 1: 1.10.0 against 1.9.9 gives 1 because 10 exceeds 9 as a
    // number, though "10" sorts before "9" as text.
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, row.order);
  }
  // Parsing is strict: no prefix, no surrounding spaces, all three numbers present, no leading
  // zeros (also in a numeric pre-release part, as in 1.2.3-01) and no empty part after "-" or "+".
  for (const char* bad : {"v0.3.0", "0.3", "", " 0.3.0", "0.3.0 ", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vz::parse_version(bad).has_value());
  }
}

// Gives each test its own folder, keychain and migrated store, so no settings carry over between
// tests. The pool is declared last and so its reference is dropped first, before the keychain and
// the folder go.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = open_migrated(dir_, keychain_); }
  std::optional<std::string> get(const std::string& key) { return vz::get_setting(*pool_, key).value(); }
  // A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(vz::set_setting(*pool_, key, value)); }
  std::int64_t rows() {
    return std::get<std::int64_t>(pool_->query("SELECT COUNT(*) FROM velmora_settings").value()[0][0]);
  }

  test_support::TempDir dir_;
  platform::MemoryKeychain keychain_;
  std::shared_ptr<sql::Pool> pool_;
};

TEST_F(SettingsStore, GetSetAndReplace) {
  // A key without a row reads as an empty optional, not as an error.
  EXPECT_EQ(get("dev_mode"), std::nullopt);
  set("dev_mode", "x");
  EXPECT_EQ(get("dev_mode"), "x");
  auto first = text(pool_->query("SELECT updated_at FROM velmora_settings").value()[0][0]);
  // Lets the clock move on, so the second write must get a later updated_at. The strict comparison
  // below needs timestamps finer than whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  set("dev_mode", "y");
  EXPECT_EQ(get("dev_mode"), "y");
  // Setting an existing key replaces its row instead of adding a second one.
  EXPECT_EQ(rows(), 1);
  auto second = text(pool_->query("SELECT updated_at FROM velmora_settings").value()[0][0]);
  // Compares the timestamps as text, which follows time order only while they keep one fixed-width
  // layout.
  EXPECT_GT(second, first);
  EXPECT_EQ(second.back(), 'Z');
  // Keys are free text; quotes travel as data.
  set("dev:it's \"quoted\"", "");
  // A stored empty string stays distinct from a missing key, which would read as nullopt.
  EXPECT_EQ(get("dev:it's \"quoted\""), "");
}

// Runs check_update_lock on a freshly filled table per row, then checks its reply or error and
// what it left in both keys. With "true" and 0.3.0 stored, version 0.2.1 gets true and changes
// nothing, while 0.3.0 gets false and the keys become "false" and "".
TEST_F(SettingsStore, UpdateLockTable) {
  struct Row {
    const char* name;
    std::optional<std::string> locked;  // "update.api_locked"; none: no row
    std::optional<std::string> since;   // "update.api_locked_since"
    std::string current;
    // True while the lock still holds for the current version; not checked when an error is
    // expected.
    bool reply;
    std::string error;  // non-empty: the command rejects with it
    bool cleared;       // the keys read "false" and "" afterwards
  };
  const std::vector<Row> rows = {
      {"no lock row", std::nullopt, "0.3.0", "0.2.1", false, "", false},
      {"TRUE is not true", "TRUE", "0.3.0", "0.2.1", false, "", false},
      {"1 is not true", "1", "0.3.0", "0.2.1", false, "", false},
      {"false", "false", "0.3.0", "0.2.1", false, "", false},
      {"older app stays locked", "true", "0.3.0", "0.2.1", true, "", false},
      {"equal version releases", "true", "0.3.0", "0.3.0", false, "", true},
      {"release above its pre-release", "true", "0.3.0-beta.1", "0.3.0", false, "", true},
      {"pre-release below its release", "true", "0.3.0", "0.3.0-beta.1", true, "", false},
      {"build metadata decides a tie", "true", "0.3.0+build.2", "0.3.0+build.1", true, "", false},
      {"any build above none", "true", "0.3.0", "0.3.0+ci.7", false, "", true},
      {"empty required version releases", "true", "", "0.1.0", false, "", true},
      {"missing required version releases", "true", std::nullopt, "0.1.0", false, "", true},
      {"required with a v prefix", "true", "v0.3.0", "0.2.1", false,
       "Invalid required version 'v0.3.0': unexpected character in major version number: 'v0'", false},
      {"current not a version", "true", "0.3.0", "dev", false,
       "Invalid current version 'dev': unexpected character in major version number: 'dev'", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the previous row stored or what the check wrote, so an absent optional really
    // means no row.
    ASSERT_TRUE(pool_->execute("DELETE FROM velmora_settings"));
    if (row.locked) set("update.api_locked", *row.locked);
    if (row.since) set("update.api_locked_since", *row.since);
    auto r = vz::check_update_lock(*pool_, row.current);
    if (!row.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, row.reply);
    }
    // A release writes both keys, even where "update.api_locked_since" had no row before, as in
    // the missing required version case.
    if (row.cleared) {
      EXPECT_EQ(get("update.api_locked"), "false");
      EXPECT_EQ(get("update.api_locked_since"), "");
    } else {
      // Compares optionals, so an absent row must stay absent and a value such as "TRUE" must stay
      // as it was, also after an error.
      EXPECT_EQ(get("update.api_locked"), row.locked);
      EXPECT_EQ(get("update.api_locked_since"), row.since);
    }
  }
}

// Without the table, reading, writing and the lock check must each return an error. The lock check
// may not take a failed read for a missing lock row, which would answer false.
TEST_F(SettingsStore, DatabaseFailuresReadAsDbError) {
  ASSERT_TRUE(pool_->execute("DROP TABLE velmora_settings"));
  auto g = vz::get_setting(*pool_, "k");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "DB error: no such table: velmora_settings");
  auto s = vz::set_setting(*pool_, "k", "v");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "DB error: no such table: velmora_settings");
  auto l = vz::check_update_lock(*pool_, "1.0.0");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message, "DB error: no such table: velmora_settings");
}

}  // namespace
