// The drive commands on the real encrypted store (opened as init_shelter
// opens it, with an in-memory keychain and a temporary home).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "commands/shelter/shelter_commands.h"
#include "commands/storage/drive_commands.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "platform/keychain/memory_keychain.h"
#include "test_support/captured_log.h"
#include "test_support/temp_dir.h"
#include "velmora/fs/store/drive.h"

namespace {

using namespace velmora::app;
using namespace velmora::app::commands::storage;
namespace sql = ovri::redarudivez::sqlite;
namespace store = velmora::fs::store;
namespace fs = std::filesystem;

// An opened store: the default drive of the first start is in it.
struct OpenStore {
  // Declared first, so the home exists before the store is opened and, as members are destroyed in
  // reverse order, outlives the state that uses it.
  test_support::TempHome home;
  platform::MemoryKeychain keychain;
  Managed state;
  OpenStore() {
    state.app_state = std::make_shared<AppState>();
    EXPECT_TRUE(commands::shelter::open_shelter(state, keychain));
  }
  // Valid only once open_shelter has succeeded, since the pool is unwrapped without a check.
  sql::Pool& pool() { return *state.app_state->pool().value(); }
  fs::path dir(const std::string& name) const { return home.root() / name; }
  // Rows of a query as "a|b|c" texts (NULL as "null").
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    const auto result = pool().query(query).value();
    for (const auto& row : result) {
      std::string line;
      for (const auto& v : row) {
        // Compares addresses, not values, so only the first column goes without a separator. An
        // empty first column still shows: "" and "x" give "|x".
        if (&v != &row.front()) line += '|';
        if (std::holds_alternative<std::string>(v))
          line += std::get<std::string>(v);
        else if (std::holds_alternative<std::int64_t>(v))
          line += std::to_string(std::get<std::int64_t>(v));
        else
          line += "null";
      }
      out.push_back(line);
    }
    return out;
  }
  // The drives as the manager holds them, in its own order, with "*" after the id of the default.
  // Tests compare this with rows() to see that memory and database agree.
  std::vector<std::string> memory() {
    std::vector<std::string> out;
    // A shared lock is enough, as the list is only read; the ids are copied out before it is
    // released.
    std::shared_lock lock(state.drives->lock);
    for (const auto& d : state.drives->manager.drives()) out.push_back(d.id + (d.is_default ? "*" : ""));
    return out;
  }
  // Registers a new folder under the home and returns the drive's id. On failure it records the
  // error and returns an empty id, so the calling test goes on.
  std::string add(const std::string& folder) {
    fs::create_directories(dir(folder));
    auto r = register_velstore(state, {.label = folder, .path = dir(folder).string()});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["id"].get<std::string>() : "";
  }
};

// The rows share one store and build on each other: the colour and the final count depend on how
// many earlier rows were registered, so adding or reordering rows changes the expected values.
TEST(RegisterVelstore, RegistrationTable) {
  OpenStore s;
  const fs::path root = s.home.root();
  fs::create_directories(root / "Music");
  // A chosen folder already called "velmora", in whatever case, is taken as the drive itself. Any
  // other folder gets a "Velmora" folder inside it, so "Music" is stored as "Music/Velmora".
  fs::create_directories(root / "a" / "velmora");
  fs::create_directories(root / "b" / "VELMORA");
  fs::create_directories(root / "c" / "Velmora");
  fs::create_directories(root / "target");
  // The stored path is the resolved one: registering "link" gives "target/Velmora".
  fs::create_directory_symlink(root / "target", root / "link");
  std::ofstream(root / "song.wav") << "x";
  // The byte 0xff is not valid UTF-8. The link to this folder has a plain name, so the request
  // itself is valid text and only the resolved path is refused; the error shows the bad byte as
  // U+FFFD.
  fs::create_directories(root / "bad\xff");
  fs::create_directory_symlink(root / "bad\xff", root / "to-bad");

  struct Row {
    std::string path;
    // Only an exact known tier is kept: "ssd" and "hdd" stay, while "external", "NVMe" and an
    // unset tier are stored as "unknown".
    std::optional<std::string> tier;
    // Zero and unset are different: 0 is stored and returned as 0, an unset limit as null.
    std::optional<std::uint64_t> limit;
    // expected
    std::string error;  // empty: registered
    std::string stored;
    std::string tier_out;
    std::string limit_out;  // JSON text
    std::string color;
  };
  const std::string r = root.string();
  const std::vector<Row> rows = {
      {r + "/Music", std::nullopt, std::nullopt, "", r + "/Music/Velmora", "unknown", "null", "#ab47bc"},
      {r + "/a/velmora", "ssd", 0, "", r + "/a/velmora", "ssd", "0", "#26a69a"},
      {r + "/b/VELMORA", "external", std::nullopt, "", r + "/b/VELMORA", "unknown", "null", "#ffa726"},
      {r + "/c/Velmora/", "NVMe", 5, "", r + "/c/Velmora", "unknown", "5", "#ec407a"},
      {r + "/link", "hdd", std::nullopt, "", r + "/target/Velmora", "hdd", "null", "#9ccc65"},
      {r + "/song.wav", std::nullopt, std::nullopt, "Path '" + r + "/song.wav' is not a directory"},
      {r + "/missing", std::nullopt, std::nullopt,
       "Cannot access path '" + r + "/missing': No such file or directory (os error 2)"},
      {r + "/to-bad", std::nullopt, std::nullopt, "Path '" + r + "/bad\xEF\xBF\xBD' is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto reply =
        register_velstore(s.state, {.label = "L", .path = row.path, .speed_tier = row.tier, .max_bytes = row.limit});
    if (!row.error.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), row.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["id"];
    // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    EXPECT_EQ(reply->dump(), R"({"id":")" + id + R"(","label":"L","path":")" + row.stored + R"(","speedTier":")" +
                                 row.tier_out + R"(","maxBytes":)" + row.limit_out +
                                 R"(,"isDefault":false,"enabled":true,"color":")" + row.color + R"("})");
    EXPECT_TRUE(fs::is_directory(fs::path(row.stored) / "Masters"));
    EXPECT_TRUE(fs::is_directory(fs::path(row.stored) / "Stems"));
    EXPECT_EQ(
        s.rows("SELECT label, path, speed_tier, max_bytes, is_default, color FROM velmora_drives WHERE id = '" + id +
               "'"),
        std::vector<std::string>{"L|" + row.stored + "|" + row.tier_out + "|" + row.limit_out + "|0|" + row.color});
    // New drives go to the end of the list in memory.
    EXPECT_EQ(s.memory().back(), id);
  }
  // Nothing was made for the refused ones.
  EXPECT_FALSE(fs::exists(root / "bad\xff" / "Velmora"));
  // The default drive of the first start plus the five registered rows.
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM velmora_drives"), std::vector<std::string>{"6"});

  // The same folder again: the stored drive, nothing written.
  auto again = register_velstore(s.state, {.label = "Other", .path = r + "/c/Velmora", .speed_tier = "ssd"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["label"], "L");
  EXPECT_EQ((*again)["speedTier"], "unknown");
  EXPECT_EQ((*again)["maxBytes"], 5);
  // The trailing "/." resolves to the same folder, so the earlier drive with its limit of 0 is
  // found again.
  auto via_parent = register_velstore(s.state, {.label = "x", .path = r + "/a/velmora/."});
  ASSERT_TRUE(via_parent);
  EXPECT_EQ((*via_parent)["speedTier"], "ssd");
  EXPECT_EQ((*via_parent)["maxBytes"], 0);
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM velmora_drives"), std::vector<std::string>{"6"});
  EXPECT_EQ(s.memory().size(), 6u);
}

TEST(RegisterVelstore, ColoursDefaultsAndAClosedStore) {
  OpenStore s;
  // Colours come from the number of coloured rows: after the default drive
  // (index 0), the third new drive gets index 3 and the tenth wraps to 0.
  std::vector<std::string> colours;
  // The count starts at 1 to match the colour index, since the default drive already holds index
  // 0. For i = 10 there are ten coloured rows, and 10 % 10 gives index 0 again.
  for (int i = 1; i <= 10; ++i) {
    fs::create_directories(s.dir("f" + std::to_string(i)));
    auto r = register_velstore(s.state, {.label = "f", .path = s.dir("f" + std::to_string(i)).string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["color"], store::DRIVE_COLORS[static_cast<size_t>(i) % 10]) << i;
    colours.push_back((*r)["color"]);
  }
  EXPECT_EQ(colours[2], "#ffa726");
  EXPECT_EQ(colours[9], "#42a5f5");

  // With the table empty, the next drive is the default.
  const auto ids = s.rows("SELECT id FROM velmora_drives");
  for (const auto& id : ids) ASSERT_TRUE(remove_velstore(s.state, id));
  EXPECT_TRUE(s.memory().empty());
  fs::create_directories(s.dir("first"));
  auto first = register_velstore(s.state, {.label = "first", .path = s.dir("first").string()});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["isDefault"], true);
  EXPECT_EQ(s.memory(), std::vector<std::string>{(*first)["id"].get<std::string>() + "*"});
  EXPECT_EQ(s.rows("SELECT is_default FROM velmora_drives"), std::vector<std::string>{"1"});

  // Before the store is open: its text, and no folder made.
  Managed closed;
  closed.app_state = std::make_shared<AppState>();
  // The folder exists, so the closed store is the only reason left to refuse it.
  fs::create_directories(s.dir("later"));
  auto refused = register_velstore(closed, {.label = "later", .path = s.dir("later").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Secure storage not initialized. Please grant keychain access.");
  EXPECT_FALSE(fs::exists(s.dir("later") / "Velmora"));
  for (auto reply : {remove_velstore(closed, "x"), set_default_velstore(closed, "x"), get_drive_purposes(closed),
                     set_drive_purpose(closed, {.purpose = "stems", .drive_id = "x"})}) {
    EXPECT_EQ(reply.error(), "Secure storage not initialized. Please grant keychain access.");
  }
  // Listing differs from the other commands: a closed store gives an empty list, not an error.
  EXPECT_EQ(list_velstores(closed).value().dump(), "[]");
}

TEST(RemoveVelstore, TheDatabasesChoiceOfDefaultHoldsInMemoryToo) {
  OpenStore s;
  // The id without the "*" that memory() puts after the default.
  const std::string a = s.memory()[0].substr(0, s.memory()[0].size() - 1);  // the default drive of the first start
  const std::string b = s.add("b");
  const std::string c = s.add("c");
  EXPECT_EQ(s.memory(), (std::vector<std::string>{a + "*", b, c}));
  // c was made before b (as after an import): the database promotes by age.
  ASSERT_TRUE(
      s.pool().execute("UPDATE velmora_drives SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = '" + c + "'"));
  // One purpose for the drive to be removed and one for a drive that stays, so the check below
  // sees both the deletion and its limit.
  ASSERT_TRUE(s.pool().execute("INSERT INTO velmora_drive_purposes (purpose, drive_id) VALUES ('masters', '" + a +
                               "'), ('stems', '" + b + "')"));
  ASSERT_TRUE(s.pool().execute(
      "INSERT INTO velmora_stems_index (id, drive_id, song_name, run_folder, tier, relative_path) VALUES ('r1', '" + a +
      "', 's', 'f', 'lite', 'Stems/x/s/f')"));

  ASSERT_TRUE(remove_velstore(s.state, a));
  EXPECT_EQ(s.rows("SELECT id FROM velmora_drives WHERE is_default = 1"), std::vector<std::string>{c});
  EXPECT_EQ(s.memory(), (std::vector<std::string>{b, c + "*"}));
  // Its purposes and runs went with it; its folders stay.
  EXPECT_EQ(s.rows("SELECT purpose FROM velmora_drive_purposes"), std::vector<std::string>{"stems"});
  EXPECT_TRUE(s.rows("SELECT id FROM velmora_stems_index").empty());
  // Removal deletes rows, not the user's files.
  EXPECT_TRUE(fs::is_directory(s.home.home() / "Documents" / "Velmora" / "Stems"));

  // A drive that is not the default: no flag changes. Twice: null both times, a warning the second.
  ASSERT_TRUE(remove_velstore(s.state, b));
  EXPECT_EQ(s.memory(), std::vector<std::string>{c + "*"});
  // Capturing starts only after the first removal of b, so the warning found below must come from
  // the second one.
  test_support::CapturedLog log;
  // Removing an unknown drive still succeeds with null, so a caller may repeat the request; only
  // the log tells the difference.
  auto twice = remove_velstore(s.state, b);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->is_null());
  EXPECT_NE(log.text().find("DriveManager remove failed (may already be gone): drive not found: " + b),
            std::string::npos)
      << log.text();
  // The last drive: nothing left, nothing promoted.
  ASSERT_TRUE(remove_velstore(s.state, c));
  EXPECT_TRUE(s.memory().empty());
  EXPECT_TRUE(s.rows("SELECT id FROM velmora_drives").empty());
}

TEST(SetDefaultVelstore, OneDefaultAndUnknownIdsChangeNothing) {
  OpenStore s;
  const std::string a = s.memory()[0].substr(0, s.memory()[0].size() - 1);
  const std::string b = s.add("b");
  ASSERT_TRUE(set_default_velstore(s.state, b));
  EXPECT_EQ(s.rows("SELECT id FROM velmora_drives WHERE is_default = 1"), std::vector<std::string>{b});
  EXPECT_EQ(s.memory(), (std::vector<std::string>{a, b + "*"}));
  // The refusal must leave the old default in place. If the flags were cleared before the id was
  // checked, the store would end up with no default at all.
  auto unknown = set_default_velstore(s.state, "zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "DriveManager error: drive not found: zz");
  EXPECT_EQ(s.rows("SELECT id FROM velmora_drives WHERE is_default = 1"), std::vector<std::string>{b});
  EXPECT_EQ(s.memory(), (std::vector<std::string>{a, b + "*"}));
  // The list follows the order of registration, so b stays second although it is now the default.
  EXPECT_EQ(list_velstores(s.state).value()[1]["isDefault"], true);
}

TEST(DrivePurposes, UpdateThenInsertAndTheForeignKey) {
  OpenStore s;
  const std::string a = s.memory()[0].substr(0, s.memory()[0].size() - 1);
  const std::string b = s.add("b");
  EXPECT_EQ(get_drive_purposes(s.state).value().dump(), "[]");
  ASSERT_TRUE(set_drive_purpose(s.state, {.purpose = "masters", .drive_id = a}));
  // The empty text is accepted as a purpose and kept as a row of its own.
  ASSERT_TRUE(set_drive_purpose(s.state, {.purpose = "", .drive_id = a}));
  // Both rows are dated back, so that the next call shows which one it touches. The fixed date
  // format makes text comparison follow time.
  ASSERT_TRUE(s.pool().execute("UPDATE velmora_drive_purposes SET updated_at = '2000-01-01T00:00:00.000Z'"));
  ASSERT_TRUE(set_drive_purpose(s.state, {.purpose = "masters", .drive_id = b}));
  // The empty purpose sorts first and keeps its old date (0). "masters" moved from a to b in its
  // existing row and has a new date (1).
  EXPECT_EQ(s.rows("SELECT purpose, drive_id, updated_at > '2000-01-01T00:00:00.000Z' FROM velmora_drive_purposes "
                   "ORDER BY purpose"),
            (std::vector<std::string>{"|" + a + "|0", "masters|" + b + "|1"}));
  // "masters" already has a row, so this fails on the update; "stems" below has none, so that one
  // fails on the insert. Both give the same text and change nothing.
  auto refused = set_drive_purpose(s.state, {.purpose = "masters", .drive_id = "nope"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to set drive purpose: FOREIGN KEY constraint failed");
  auto refused_new = set_drive_purpose(s.state, {.purpose = "stems", .drive_id = "nope"});
  EXPECT_EQ(refused_new.error(), "Failed to set drive purpose: FOREIGN KEY constraint failed");
  EXPECT_EQ(s.rows("SELECT purpose, drive_id FROM velmora_drive_purposes ORDER BY purpose"),
            (std::vector<std::string>{"|" + a, "masters|" + b}));
  const auto listed = get_drive_purposes(s.state).value();
  ASSERT_EQ(listed.size(), 2u);
  // The order of the list is left open: the expected drive is chosen by purpose, b for "masters"
  // and a for the empty one.
  for (const auto& item : listed) {
    EXPECT_EQ(item.dump(), R"({"purpose":")" + item["purpose"].get<std::string>() + R"(","driveId":")" +
                               (item["purpose"] == "masters" ? b : a) + R"("})");
  }
}

}  // namespace
