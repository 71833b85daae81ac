// The store through the headless program, with a temporary home and the file
// keychain, checked with Debian's sqlcipher and sqlite3 shells and nm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/json.h"
#include "common/uuid.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;

// What one run of the program gave back: one parsed reply per line of standard output, so
// `replies[i]` answers request `i`, and the whole of standard error as the log.
struct Session {
  std::vector<Json> replies;
  std::string log;
};

// test_support::run appends its variables after the inherited ones, and
// getenv finds the first: `env` makes the temporary home win over ours.
std::vector<std::string> with_env(const test_support::TempDir& dir, const std::string& keychain_setting,
                                  const std::string& program) {
  // `env -u` drops an inherited documents folder, which could otherwise lead the program to the
  // real one; the tests expect the drive under the temporary `home/Documents`. The database is
  // looked for below `data`, because `XDG_DATA_HOME` points there.
  return {"env",
          "-u",
          "XDG_DOCUMENTS_DIR",
          "HOME=" + (dir / "home").string(),
          "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_STATE_HOME=" + (dir / "state").string(),
          "XDG_RUNTIME_DIR=" + (dir / "run").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "VELMORA_KEYCHAIN=" + keychain_setting,
          "NO_COLOR=1",
          program};
}

// Writes all requests at once, one JSON object per line, and waits for the program to end, so
// every call is a complete start and exit. A command that is refused still counts as a normal run:
// only the exit code is checked here, and the error replies are left to the caller.
Session invoke_requests(const test_support::TempDir& dir, const std::vector<Json>& requests,
                        const std::string& keychain_setting) {
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";
  auto bin = test_support::binary_dir() / "bin" / "velmora-invoke";
  auto r = test_support::run(with_env(dir, keychain_setting, bin.string()), {.stdin_text = input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Session s;
  s.log = r.err;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    s.replies.push_back(Json::parse(r.out.substr(start, end - start)));
    start = end + 1;
  }
  return s;
}

Session invoke(const test_support::TempDir& dir, const std::vector<std::string>& commands,
               const std::string& keychain_setting) {
  // Each command goes out with an empty argument object, so a command that needs arguments answers
  // with an error here. Tests that pass arguments use `invoke_requests`.
  std::vector<Json> requests;
  for (const auto& c : commands) requests.push_back({{"cmd", c}, {"args", Json::object()}});
  return invoke_requests(dir, requests, keychain_setting);
}

// The search moves on by one character after a hit, so overlapping matches count: "aa" is found
// twice in "aaa". For the log messages searched here this equals the number of times they were
// written.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(ShelterInvoke, OpensEncryptedStoreReadableOnlyWithTheKey) {
  test_support::TempDir dir;
  const std::string keyfile = (dir / "keys" / "velmora.keychain").string();
  const auto db = dir / "data" / "tarnic" / "tarnic-local-master.db";
  const auto marker = dir / "data" / "tarnic" / ".velmora-shelter-init";

  // The order of these nine commands is part of the test, since one process answers them in turn.
  // The first four run against a closed store, the fifth opens it, and the rest see it open; the
  // numbers in `replies` below follow this list.
  auto first = invoke(dir,
                      {"get_shelter_status", "is_keychain_authorized", "get_setting", "check_update_lock",
                       "init_shelter", "get_shelter_status", "init_shelter", "check_update_lock", "list_velstores"},
                      "file:" + keyfile);
  ASSERT_EQ(first.replies.size(), 9u) << first.log;
  EXPECT_EQ(first.replies[0]["ok"].dump(), R"({"ready":false})");
  EXPECT_EQ(first.replies[1]["ok"], false);
  // The arguments are checked before the state of the store: the store is still closed here, yet
  // the reply names the missing key and not the missing keychain access.
  EXPECT_EQ(first.replies[2]["err"],
            "invalid args `key` for command `get_setting`: command get_setting missing required key key");
  EXPECT_EQ(first.replies[3]["err"], "Secure storage not initialized. Please grant keychain access.");
  EXPECT_EQ(first.replies[4]["ok"].dump(), R"({"ready":true})");
  EXPECT_EQ(first.replies[5]["ok"].dump(), R"({"ready":true})");
  EXPECT_EQ(first.replies[6]["ok"].dump(), R"({"ready":true})");
  // The same command as reply 3, which was refused while the store was closed. Now it can read the
  // settings, finds no lock in a new store and answers false.
  EXPECT_EQ(first.replies[7]["ok"], false);
  // The bootstrapped default drive has a random (version 4) id.
  ASSERT_EQ(first.replies[8]["ok"].size(), 1u) << first.replies[8].dump();
  const std::string drive_id = first.replies[8]["ok"][0]["id"].get<std::string>();
  const auto parsed_id = common::Uuid::parse(drive_id);
  ASSERT_TRUE(parsed_id) << drive_id;
  EXPECT_EQ(parsed_id->version(), 4) << drive_id;
  EXPECT_EQ(parsed_id->variant_bits(), 0b10) << drive_id;
  // The second call took the already-open road.
  EXPECT_EQ(occurrences(first.log, "initializing RedaRudivez"), 1u);
  EXPECT_EQ(occurrences(first.log, "shelter already initialized"), 1u);
  EXPECT_EQ(occurrences(first.log, "Bootstrapped default VelStore drive"), 1u);
  EXPECT_EQ(test_support::read_file(marker), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home" / "Documents" / "Velmora" / "Stems")) << first.log;

  // The file does not start with the plain SQLite header.
  EXPECT_NE(test_support::read_file(db).substr(0, 16), std::string("SQLite format 3\0", 16));

  // The key as the keychain file holds it: service TAB account TAB secret.
  const std::string keychain = test_support::read_file(keyfile);
  // The whole prefix is pinned, so renaming the service or the account shows up here. Such a
  // change would make existing installations look up their database key under another name and
  // miss it.
  const std::string prefix = "tarnic\ttarnic-local:tarnic-db-key\t";
  ASSERT_TRUE(keychain.starts_with(prefix)) << keychain;
  // Takes exactly 64 characters, which leaves out the line end and anything else that follows the
  // secret in the file.
  const std::string key = keychain.substr(prefix.size(), 64);

  // CI installs both shells: a missing one fails the test rather than skipping the check.
  ASSERT_TRUE(test_support::have_program("sqlcipher")) << "the sqlcipher shell is not installed";
  ASSERT_TRUE(test_support::have_program("sqlite3")) << "the sqlite3 shell is not installed";
  {
    // The key has to be the first statement, because SQLCipher needs it before anything reads the
    // database. Being quoted as plain text, the 64 characters act as a passphrase, and the program
    // must pass them the same way for this shell to open its file.
    auto shell = test_support::run(
        {"sqlcipher", db.string()},
        {.stdin_text =
             "PRAGMA key = '" + key +
             "';\n"
             ".tables\n"
             "SELECT namespace || ':' || version || ':' || name FROM sys_migrations ORDER BY namespace, version;\n"
             "SELECT label || '|' || is_default || '|' || color FROM velmora_drives;\n"});
    EXPECT_EQ(shell.exit_code, 0) << shell.err;
    for (const char* table : {"sys_migrations", "sys_app_registry", "sys_kv", "sys_sites", "tarnic_credentials",
                              "velmora_settings", "velmora_drives", "velmora_drive_purposes", "velmora_stems_index"}) {
      EXPECT_NE(shell.out.find(table), std::string::npos) << table << "\n" << shell.out;
    }
    // The applied migrations must appear as one unbroken piece of text. A migration slipped in
    // between, or one renamed, breaks the match, while a later `velmora:8` would come after the
    // last line and still pass. The numbering goes from `velmora:1` to `velmora:3`, and the
    // expected text keeps that gap.
    EXPECT_NE(shell.out.find("auth:1:create_credentials\nvelmora:1:create_velmora_settings\nvelmora:3:create_velmora_"
                             "drives\nvelmora:4:create_velmora_drive_purposes\nvelmora:5:create_velmora_stems_index\n"
                             "velmora:6:add_stems_metadata\nvelmora:7:add_drive_color\n"),
              std::string::npos)
        << shell.out;
    EXPECT_NE(shell.out.find("Velmora|1|#42a5f5"), std::string::npos) << shell.out;
    // A wrong key reads nothing.
    auto wrong = test_support::run({"sqlcipher", db.string()},
                                   {.stdin_text = "PRAGMA key = 'wrong';\nSELECT COUNT(*) FROM sys_kv;\n"});
    EXPECT_NE(wrong.err.find("file is encrypted or is not a database"), std::string::npos) << wrong.err;
  }
  {
    // The plain shell has no notion of a key, so it sees only bytes that are no database. Its
    // wording differs from that of the sqlcipher shell above, hence the different text.
    auto plain = test_support::run({"sqlite3", db.string()}, {.stdin_text = ".tables\n"});
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_NE(plain.err.find("file is not a database"), std::string::npos) << plain.err;
  }

  // A later process: authorised before opening, not ready until it opens; the
  // drive is loaded, not bootstrapped again.
  auto second = invoke(dir, {"is_keychain_authorized", "get_shelter_status", "init_shelter", "get_shelter_status"},
                       "file:" + keyfile);
  ASSERT_EQ(second.replies.size(), 4u);
  // Authorisation is known from what the first process left on disk, before this process has
  // opened anything. The next reply shows that being authorised does not mean being ready.
  EXPECT_EQ(second.replies[0]["ok"], true);
  EXPECT_EQ(second.replies[1]["ok"].dump(), R"({"ready":false})");
  EXPECT_EQ(second.replies[2]["ok"].dump(), R"({"ready":true})");
  EXPECT_EQ(second.replies[3]["ok"].dump(), R"({"ready":true})");
  EXPECT_EQ(occurrences(second.log, "Bootstrapped default VelStore drive"), 0u);
  EXPECT_NE(second.log.find("VelStore drives loaded from DB count=1"), std::string::npos) << second.log;

  // The keychain item gone while the database remains: a new key cannot open it.
  std::filesystem::remove(keyfile);
  auto lost = invoke(dir, {"init_shelter", "get_shelter_status"}, "file:" + keyfile);
  ASSERT_EQ(lost.replies.size(), 2u);
  // The error comes from opening the pool, thus after a key was obtained, and the prefixes show
  // the layers it passed through. It has to reach the caller as a failure: a silent start with an
  // empty store would hide that the old data is still there and unreadable.
  EXPECT_EQ(lost.replies[0]["err"],
            "Failed to initialize secure storage: SQLite pool error: failed to create pool: file is encrypted or is "
            "not a database");
  EXPECT_EQ(lost.replies[1]["ok"].dump(), R"({"ready":false})");
}

// Twelve raw request lines are set against twelve reply lines, compared byte for byte, so this
// also pins the format of the output. The replies depend on the order, because each request sees
// the settings left by those before it.
TEST(ShelterInvoke, SettingsRoundTrip) {
  test_support::TempDir dir;
  const std::string keyfile = "file:" + (dir / "keys" / "kc").string();
  auto bin = test_support::binary_dir() / "bin" / "velmora-invoke";
  // The first write comes before the opening and is refused, and the read after the opening gives
  // null, so a refused write is not kept for later. In the update part, a lock since 99.0.0 still
  // holds and one since 0.0.1 does not. No request writes "false" to `update.api_locked`, yet the
  // last read returns it: the check itself clears a lock that no longer holds.
  auto r = test_support::run(
      with_env(dir, keyfile, bin.string()),
      {.stdin_text = "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"dev_mode\",\"value\":\"true\"}}\n"
                     "{\"cmd\":\"init_shelter\",\"args\":{}}\n"
                     "{\"cmd\":\"get_setting\",\"args\":{\"key\":\"dev_mode\"}}\n"
                     "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"dev_mode\"}}\n"
                     "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"dev_mode\",\"value\":\"true\"}}\n"
                     "{\"cmd\":\"get_setting\",\"args\":{\"key\":\"dev_mode\"}}\n"
                     "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"update.api_locked\",\"value\":\"true\"}}\n"
                     "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"update.api_locked_since\",\"value\":\"99.0.0\"}}\n"
                     "{\"cmd\":\"check_update_lock\",\"args\":{}}\n"
                     "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"update.api_locked_since\",\"value\":\"0.0.1\"}}\n"
                     "{\"cmd\":\"check_update_lock\",\"args\":{}}\n"
                     "{\"cmd\":\"get_setting\",\"args\":{\"key\":\"update.api_locked\"}}\n"});
  // Two of the requests are refused, and the exit code must be 0 all the same: errors travel in
  // the replies.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"err\":\"Secure storage not initialized. Please grant keychain access.\"}\n"
      "{\"ok\":{\"ready\":true}}\n"
      "{\"ok\":null}\n"
      "{\"err\":\"invalid args `value` for command `set_setting`: command set_setting missing required key value\"}\n"
      "{\"ok\":null}\n"
      "{\"ok\":\"true\"}\n"
      "{\"ok\":null}\n"
      "{\"ok\":null}\n"
      "{\"ok\":true}\n"
      "{\"ok\":null}\n"
      "{\"ok\":false}\n"
      "{\"ok\":\"false\"}\n");
}

TEST(ShelterInvoke, KeychainSettingsThatCannotServe) {
  test_support::TempDir dir;
  struct Row {
    std::string setting;
    std::string error;
  };
  // Both settings are refused when the store is opened, not when the program starts. The second is
  // a well-formed `file:` setting whose place is the problem: it would put the key into the folder
  // that holds the encrypted database. Its message contains the temporary path, so the row is
  // built from `dir`.
  const std::vector<Row> rows = {
      {"plaintext",
       "Failed to initialize secure storage: Keychain error: failed to create keyring entry: Platform secure storage "
       "failure: unknown keychain setting 'plaintext' (expected secret-service, file:/path or memory)"},
      {"file:" + (dir / "data" / "tarnic" / "key").string(),
       "Failed to initialize secure storage: Keychain error: failed to create keyring entry: Platform secure storage "
       "failure: the file keychain must lie outside the store folder " +
           (dir / "data" / "tarnic").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    auto s = invoke(dir, {"init_shelter", "get_shelter_status"}, row.setting);
    ASSERT_EQ(s.replies.size(), 2u);
    EXPECT_EQ(s.replies[0]["err"], row.error);
    // After a refused keychain the store must stay closed; there is no falling back to another
    // keychain.
    EXPECT_EQ(s.replies[1]["ok"].dump(), R"({"ready":false})");
  }
}

// The folders of throw-away stores (memory keychain) below the store folder.
size_t throwaway_stores(const test_support::TempDir& dir) {
  // The error code makes a missing folder count as zero: the iterator's constructor sets it
  // instead of throwing, and the loop ends before its first step. A data folder that never saw a
  // memory start is therefore a normal case here.
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir / "data" / "tarnic" / "memory-keychain", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A folder without its database would be a leftover of an incomplete removal or creation, so
    // it fails the test and is still counted.
    EXPECT_TRUE(std::filesystem::exists(it->path() / "tarnic-local-master.db")) << it->path();
    ++n;
  }
  return n;
}

// The application's database and its journal files, byte for byte.
std::string store_bytes(const test_support::TempDir& dir) {
  // Each file that exists adds its suffix and its content in brackets: a database holding X with a
  // journal holding Y gives "[X]-wal[Y]". An empty file gives "[]", so the empty string means that
  // none of the three exist.
  const auto db = dir / "data" / "tarnic" / "tarnic-local-master.db";
  std::string out;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = db.string() + suffix;
    out += std::filesystem::exists(file) ? std::string(suffix) + "[" + test_support::read_file(file) + "]" : "";
  }
  return out;
}

Json request(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// Starts one after another on one data folder, with a keychain that keeps its
// key (file:) and with the memory keychain. A memory start works in a
// throw-away store of its own: the application's database and marker stay as
// they were, and every later start opens them with nothing lost.
TEST(ShelterInvoke, MemoryKeychainStartsLeaveTheStoreToLaterStarts) {
  test_support::TempDir dir;
  const std::string keyfile = (dir / "keys" / "velmora.keychain").string();
  const std::string file = "file:" + keyfile;
  const auto marker = dir / "data" / "tarnic" / ".velmora-shelter-init";
  const Json init = request("init_shelter");
  const Json authorized = request("is_keychain_authorized");
  const Json get = request("get_setting", {{"key", "note"}});
  auto set = [](const std::string& value) { return request("set_setting", {{"key", "note"}, {"value", value}}); };
  const Json ready = {{"ok", {{"ready", true}}}};
  // This reply has two meanings: a write that succeeded, and a read of a key that has no value.
  // The place in a row's request list tells which one is meant.
  const Json none = {{"ok", nullptr}};
  auto ok = [](const Json& value) { return Json{{"ok", value}}; };

  enum class Store { Absent, Unchanged, Opened };  // the application's database after the start
  struct Row {
    const char* name;
    std::string keychain;
    std::vector<Json> requests;
    std::vector<Json> replies;
    Store store;
    bool marker;
    size_t throwaway_stores;  // afterwards, its own included (the folder outlives the process)
  };
  // The rows run in order on one data folder and build on each other, so they cannot be moved or
  // run alone. The last column shows the cleaning up: the file start in row 2 removes the folder
  // left by row 1 and ends at 0, while row 4 removes that of row 3 and adds its own, staying at 1.
  // Reading before writing in row 3 shows that neither "kept" nor the earlier "throwaway" reaches
  // a new memory store.
  const Row rows[] = {
      {"memory, on a new data folder",
       "memory",
       {authorized, init, set("throwaway"), get},
       {ok(false), ready, none, ok("throwaway")},
       Store::Absent,
       false,
       1},
      {"file keychain after it",
       file,
       {authorized, init, get, set("kept"), get},
       {ok(false), ready, none, none, ok("kept")},
       Store::Opened,
       true,
       0},
      {"memory beside the store",
       "memory",
       {authorized, init, get, set("throwaway")},
       {ok(true), ready, none, none},
       Store::Unchanged,
       true,
       1},
      {"memory once more", "memory", {init, get}, {ready, none}, Store::Unchanged, true, 1},
      {"file keychain again", file, {authorized, init, get}, {ok(true), ready, ok("kept")}, Store::Opened, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, so a memory start is compared with what the row before it left and
    // not with the first state of the folder.
    const std::string before = store_bytes(dir);
    auto session = invoke_requests(dir, row.requests, row.keychain);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(session.replies.size(), row.replies.size()) << session.log;
    for (size_t i = 0; i < row.replies.size(); ++i) EXPECT_EQ(session.replies[i], row.replies[i]) << session.log;
    switch (row.store) {
      case Store::Absent:
        EXPECT_EQ(store_bytes(dir), "");
        break;
      case Store::Unchanged:
        EXPECT_EQ(store_bytes(dir), before);
        break;
      // A file start may change the bytes, so only their presence is asked for here. What they
      // hold is checked through the replies and, after the last row, with the sqlcipher shell.
      case Store::Opened:
        EXPECT_NE(store_bytes(dir), "");
        break;
    }
    EXPECT_EQ(std::filesystem::exists(marker), row.marker);
    EXPECT_EQ(throwaway_stores(dir), row.throwaway_stores);
    // The warning belongs to a memory start and must come once per process, however many requests
    // follow. A file start must not write it at all.
    EXPECT_EQ(occurrences(session.log, "using the memory keychain: the database key dies with this process"),
              row.keychain == "memory" ? 1u : 0u)
        << session.log;
  }

  // The application's database, read with Debian's sqlcipher shell and the key the file keychain holds.
  ASSERT_TRUE(test_support::have_program("sqlcipher")) << "the sqlcipher shell is not installed";
  const std::string keychain = test_support::read_file(keyfile);
  const std::string prefix = "tarnic\ttarnic-local:tarnic-db-key\t";
  ASSERT_TRUE(keychain.starts_with(prefix)) << keychain;
  auto shell = test_support::run({"sqlcipher", (dir / "data" / "tarnic" / "tarnic-local-master.db").string()},
                                 {.stdin_text = "PRAGMA key = '" + keychain.substr(prefix.size(), 64) +
                                                "';\nSELECT key || '=' || value FROM velmora_settings;\n"});
  EXPECT_EQ(shell.exit_code, 0) << shell.err;
  // The whole output is compared, so "kept" has to be the only setting in the table. A "throwaway"
  // written by one of the memory starts into this database would add or change a line.
  EXPECT_EQ(shell.out, "note=kept\n") << shell.err;
}

// A memory start that still runs keeps its throw-away store while other
// starts open theirs; the store goes at the first opening after its process.
TEST(ShelterInvoke, AThrowawayStoreLastsAsLongAsItsProcess) {
  test_support::TempDir dir;
  const std::string file = "file:" + (dir / "keys" / "velmora.keychain").string();
  // This process stays alive between calls, unlike those of `invoke_requests`, which have ended
  // when the call returns. The third argument of `call` is the name by which `reply_to` finds the
  // answer.
  test_support::InvokeProcess memory(dir.path(), {"VELMORA_KEYCHAIN=memory"});
  ASSERT_TRUE(memory.started());
  memory.call("init_shelter", Json::object(), "open");
  auto opened = memory.reply_to("open");
  ASSERT_TRUE(opened) << memory.log();
  EXPECT_EQ((*opened)["ok"], Json({{"ready", true}})) << memory.log();
  memory.call("set_setting", {{"key", "note"}, {"value", "while running"}}, "set");
  auto set = memory.reply_to("set");
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["ok"], nullptr);
  EXPECT_EQ(throwaway_stores(dir), 1u);

  // Each of the two starts opens a store while the first process still runs, and each must read
  // null for the key that the first one has set. The file start adds no throw-away folder and the
  // memory start adds one, which makes two in all.
  for (const std::string& keychain : {file, std::string("memory")}) {
    SCOPED_TRACE(keychain);
    auto other = invoke_requests(dir, {request("init_shelter"), request("get_setting", {{"key", "note"}})}, keychain);
    ASSERT_EQ(other.replies.size(), 2u) << other.log;
    EXPECT_EQ(other.replies[0], Json({{"ok", {{"ready", true}}}}));
    EXPECT_EQ(other.replies[1], Json({{"ok", nullptr}}));
  }
  // The running one's store and the ended memory start's store.
  EXPECT_EQ(throwaway_stores(dir), 2u);
  // Reading back through the running process shows more than the folder count does: its store
  // still works after two other starts had the chance to clear it away.
  memory.call("get_setting", {{"key", "note"}}, "get");
  auto got = memory.reply_to("get");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ok"], "while running") << memory.log();
  // The process has to end before the next start, because a store is removed only once its process
  // is gone. With it still running, the counts below would be 1 instead of 0 and 2.
  EXPECT_EQ(memory.finish(), 0) << memory.log();

  auto after = invoke(dir, {"init_shelter"}, file);
  ASSERT_EQ(after.replies.size(), 1u);
  EXPECT_EQ(after.replies[0], Json({{"ok", {{"ready", true}}}}));
  EXPECT_EQ(throwaway_stores(dir), 0u);
  EXPECT_EQ(occurrences(after.log, "removed the throw-away store of an ended process"), 2u) << after.log;
}

// Whatever lies among the entries of unfinished separation runs, the store
// opens: a FIFO and a 1 GiB entry are skipped unread (the program's memory
// stays small), and an entry naming folders of the user's outside every
// drive (empty ones, and one with a file named like a master copy's part)
// leaves them as they are. Each is logged and left in place.
TEST(ShelterInvoke, TheStoreOpensWhateverLiesAmongUnfinishedRuns) {
  test_support::TempDir dir;
  const std::filesystem::path journal = dir / "data/velmora/unfinished-runs";
  const std::filesystem::path home = dir / "home";
  // One digit short on purpose: adding "1", "2" or "3" completes the id, and each entry gets its
  // own.
  const std::string id = "01900000-0000-7000-8000-00000000000";
  std::filesystem::create_directories(journal);
  // Opening a FIFO for reading normally waits until someone writes to it, and nobody does here. A
  // program that opened this entry without looking at its type could hang, and the wait for the
  // reply below would run out.
  ASSERT_EQ(::mkfifo((journal / (id + "1.run")).c_str(), 0600), 0);
  { std::ofstream huge(journal / (id + "2.run")); }
  // Nothing but zeros would be read from it, but reading it whole would take the full size in
  // memory, which the peak check below would notice.
  std::filesystem::resize_file(journal / (id + "2.run"), std::uintmax_t{1} << 30);  // sparse: no disk used
  for (const char* folder : {"Deep/Er/Est", "Proj", "Proj-2"}) std::filesystem::create_directories(home / folder);
  test_support::write_file(home / "Proj" / (".master-" + id + "3.part"), std::string("the user's"));
  std::string crafted;
  // The entry is well-formed but names folders of the temporary home, with the nested ones listed
  // from the deepest up, the order in which empty folders could be removed one after another. It
  // must therefore be refused for where its folders lie and not for how it is written.
  for (const std::string& field :
       {std::string("velmora unfinished run 2"), id + "3", (home / "Proj").string(), home.string(), std::string("Proj"),
        std::string("0"), std::string("3"), (home / "Deep/Er/Est").string(), (home / "Deep/Er").string(),
        (home / "Deep").string(), std::string("end")}) {
    crafted += field;
    // The byte is appended as a character, because appending the literal "\0" as a C string would
    // add nothing. Every field, the last included, ends with it.
    crafted.push_back('\0');
  }
  test_support::write_file(journal / (id + "3.run"), crafted);

  test_support::InvokeProcess program(
      dir.path(), {"VELMORA_KEYCHAIN=file:" + (dir / "keys" / "velmora.keychain").string(), "NO_COLOR=1"});
  ASSERT_TRUE(program.started());
  program.call("init_shelter", Json::object(), "open");
  // The long limit leaves room for a slow machine; a program stuck on the FIFO ends as a failed
  // assertion with its log.
  auto opened = program.reply_to("open", std::chrono::seconds(120));
  ASSERT_TRUE(opened) << "no answer\n" << program.log();
  EXPECT_EQ((*opened)["ok"], Json({{"ready", true}})) << program.log();
  // Far below the 1 GiB of the huge entry.
  const std::uint64_t peak = test_support::peak_memory(program.pid());
  // A reading of 0 would pass the upper limit below without proving anything, so it is ruled out
  // first. The figure is taken before `finish`, while the process still exists.
  EXPECT_GT(peak, 0u);
  // 512 shifted by 20 bits is 536870912 bytes, half the size of the huge entry, so reading that
  // entry whole cannot stay under it.
  EXPECT_LT(peak, std::uint64_t{512} << 20);
  EXPECT_EQ(program.finish(), 0) << program.log();

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(journal)) left.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{id + "1.run", id + "2.run", id + "3.run"}));
  // Empty folders are the ones at risk, since removing them needs no force and loses no file that
  // would be missed elsewhere.
  for (const char* folder : {"Deep/Er/Est", "Proj", "Proj-2"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home / folder)) << folder;
  }
  EXPECT_TRUE(std::filesystem::exists(home / "Proj" / (".master-" + id + "3.part")));
  const std::string log = program.log();
  for (const char* n : {"1", "2"}) {
    EXPECT_NE(log.find("Unfinished-run entry skipped: it is not a small regular file file=" +
                       (journal / (id + n + ".run")).string()),
              std::string::npos)
        << log;
  }
  // This message differs from the one for the first two entries and shows that the third was read
  // and understood before it was turned down.
  EXPECT_NE(log.find("Unfinished-run entry ignored: its folders are not those of a run on a registered drive file=" +
                     (journal / (id + "3.run")).string()),
            std::string::npos)
      << log;
}

// SQLCipher is linked in with its symbols hidden: WebKitGTK's libsqlite3
// exports the same names, and neither may bind to the other's.
TEST(ShelterInvoke, NoProgramExportsSqliteSymbols) {
  if (!test_support::have_program("nm")) GTEST_SKIP() << "nm is not installed";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::binary_dir() / "bin")) {
    // Only executable regular files are examined. Each of them must be something `nm` can read, as
    // the exit code is asserted below; a script with the executable bit in this folder would fail
    // the test.
    if (!entry.is_regular_file() ||
        (entry.status().permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    // `-D` lists the dynamic symbols, the ones other libraries can bind to, and `--defined-only`
    // leaves out those a program merely imports. A program that uses a shared SQLite is thus not
    // taken for one that exports it.
    auto r = test_support::run({"nm", "-D", "--defined-only", entry.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The message is built only when the check fails. With no match, `find` gives npos and
    // `substr` would throw, so this text must not be moved out of the assertion.
    EXPECT_EQ(r.out.find("sqlite3_"), std::string::npos) << r.out.substr(r.out.find("sqlite3_"), 200);
    ++checked;
  }
  // Without this an empty folder would pass, as the loop would have nothing to examine.
  EXPECT_GE(checked, 1u);
  // The program does carry SQLCipher (statically, not exported).
  auto all = test_support::run({"nm", (test_support::binary_dir() / "bin" / "velmora-invoke").string()});
  // Without `-D` the full symbol table is read, where hidden symbols still appear, so the program
  // must not be stripped. `sqlite3_key` is a function of SQLCipher that plain SQLite lacks, which
  // tells the two apart.
  EXPECT_NE(all.out.find("sqlite3_key"), std::string::npos);
}

}  // namespace
