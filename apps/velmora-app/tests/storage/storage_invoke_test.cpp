// The storage commands through the headless program: the real encrypted store
// in a temporary home with a file keychain, across restarts, read back with
// Debian's sqlcipher shell; permission cases as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
namespace fs = std::filesystem;

// One run of velmora-invoke over `requests` ({"cmd", "args"} objects); the
// replies in order. `prefix` runs the program through another one (setpriv).
std::vector<Json> invoke(const fs::path& root, const std::vector<Json>& requests,
                         const std::vector<std::string>& prefix = {}) {
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  std::vector<std::string> argv = prefix;
  for (const std::string& setting :
       {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "XDG_DOCUMENTS_DIR=" + (root / "home" / "Documents").string(),
        "VELMORA_KEYCHAIN=file:" + (root / "keys" / "velmora.keychain").string(), std::string("NO_COLOR=1")}) {
    argv.push_back(setting);
  }
  argv.push_back((test_support::binary_dir() / "bin" / "velmora-invoke").string());
  argv.insert(argv.begin() + static_cast<long>(prefix.size()), "env");
  auto r = test_support::run(argv, {.stdin_text = input, .timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  EXPECT_EQ(replies.size(), requests.size()) << r.err;
  return replies;
}

Json call(const std::string& cmd, Json args = Json::object()) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// The database's answer to one query, through the sqlcipher shell and the key in the keychain file.
std::string sqlcipher(const fs::path& root, const std::string& query) {
  std::ifstream keyfile(root / "keys" / "velmora.keychain");
  std::string keychain((std::istreambuf_iterator<char>(keyfile)), {});
  const std::string key = keychain.substr(keychain.rfind('\t') + 1, 64);
  auto r = test_support::run({"sqlcipher", (root / "data" / "tarnic" / "tarnic-local-master.db").string()},
                             {.stdin_text = "PRAGMA key = '" + key + "';\n" + query + "\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Newer shells answer the key pragma with "ok".
  return r.out.starts_with("ok\n") ? r.out.substr(3) : r.out;
}

TEST(StorageInvoke, RemovingTheDefaultAgreesAfterRestart) {
  ASSERT_TRUE(test_support::have_program("sqlcipher"));
  test_support::TempDir root;
  fs::create_directories(root / "b");
  fs::create_directories(root / "c");
  auto first =
      invoke(root.path(), {call("init_shelter"),
                           call("register_velstore", {{"request", {{"label", "B"}, {"path", (root / "b").string()}}}}),
                           call("register_velstore", {{"request", {{"label", "C"}, {"path", (root / "c").string()}}}}),
                           call("list_velstores")});
  ASSERT_EQ(first[3]["ok"].size(), 3u) << first[3].dump();
  const std::string a = first[3]["ok"][0]["id"], b = first[1]["ok"]["id"], c = first[2]["ok"]["id"];
  EXPECT_EQ(first[3]["ok"][0]["isDefault"], true);
  // C is the older of the two others in the database.
  sqlcipher(root.path(), "UPDATE velmora_drives SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = '" + c + "';");

  auto second = invoke(root.path(), {call("init_shelter"), call("remove_velstore", {{"id", a}}), call("list_velstores"),
                                     call("set_default_velstore", {{"id", "zz"}}), call("list_velstores")});
  EXPECT_TRUE(second[1]["ok"].is_null());
  EXPECT_EQ(second[3]["err"], "DriveManager error: drive not found: zz");
  for (const Json& list : {second[2]["ok"], second[4]["ok"]}) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[0]["isDefault"], false);
    EXPECT_EQ(list[1]["id"], c);
    EXPECT_EQ(list[1]["isDefault"], true);
  }
  EXPECT_EQ(sqlcipher(root.path(), "SELECT id || '|' || is_default FROM velmora_drives ORDER BY id;"),
            (b < c ? b + "|0\n" + c + "|1\n" : c + "|1\n" + b + "|0\n"));

  // After a restart the list in memory is read from the database: the same default.
  auto third = invoke(
      root.path(), {call("init_shelter"), call("list_velstores"),
                    call("set_drive_purpose", {{"request", {{"purpose", "stems"}, {"driveId", "nope"}}}}),
                    call("set_drive_purpose", {{"request", {{"purpose", "stems"}}}}),
                    call("set_drive_purpose", {{"request", Json::array({"masters", b})}}), call("get_drive_purposes"),
                    call("register_velstore", {{"request", {{"label", "x"}, {"path", "/"}, {"maxBytes", -1}}}})});
  ASSERT_EQ(third[1]["ok"].size(), 2u);
  EXPECT_EQ(third[1]["ok"][1]["id"], c);
  EXPECT_EQ(third[1]["ok"][1]["isDefault"], true);
  EXPECT_EQ(third[1]["ok"][0]["isDefault"], false);
  EXPECT_EQ(third[2]["err"], "Failed to set drive purpose: FOREIGN KEY constraint failed");
  EXPECT_EQ(third[3]["err"], "invalid args `request` for command `set_drive_purpose`: missing field `driveId`");
  EXPECT_TRUE(third[4]["ok"].is_null());
  EXPECT_EQ(third[5]["ok"].dump(), R"([{"purpose":"masters","driveId":")" + b + R"("}])");
  EXPECT_EQ(third[6]["err"],
            "invalid args `request` for command `register_velstore`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(sqlcipher(root.path(), "SELECT purpose || '|' || drive_id FROM velmora_drive_purposes;"),
            "masters|" + b + "\n");
}

TEST(StorageInvoke, PermissionDeniedAsAnUnprivilegedUser) {
  if (::geteuid() != 0 || !test_support::have_program("setpriv")) {
    GTEST_SKIP() << "changing to another user needs root and setpriv (CI runs the tests as root)";
  }
  test_support::TempDir root;
  // The unprivileged user owns its home and folders; the locked ones are ours.
  ::chmod(root.path().c_str(), 0755);
  for (const char* sub : {"home", "data", "state", "run", "keys"}) {
    fs::create_directories(root / sub);
    ASSERT_EQ(::chown((root / sub).c_str(), 65534, 65534), 0);
  }
  fs::create_directories(root / "locked");
  ::chmod((root / "locked").c_str(), 0700);
  std::ofstream(root / "private.wav") << "RIFF";
  ::chmod((root / "private.wav").c_str(), 0600);
  auto replies = invoke(root.path(),
                        {call("list_directory", {{"dirPath", (root / "locked").string()}}),
                         call("extract_audio_metadata", {{"filePath", (root / "private.wav").string()}}),
                         call("list_directory", {{"dirPath", root.path().string()}})},
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(replies[0]["err"], "Failed to read dir: Permission denied (os error 13)");
  EXPECT_EQ(replies[1]["err"], "Failed to open audio file: Permission denied (os error 13)");
  struct stat locked {};
  ASSERT_EQ(::stat((root / "locked").c_str(), &locked), 0);
  ASSERT_TRUE(replies[2]["ok"].is_array());
  // Folders first (data, home, keys, locked, ...): the locked one is listed like the others.
  EXPECT_EQ(replies[2]["ok"][3].dump(), Json({{"name", "locked"},
                                              {"path", (root / "locked").string()},
                                              {"isDir", true},
                                              {"sizeMb", static_cast<double>(locked.st_size) / 1048576.0}})
                                            .dump());
}

}  // namespace
