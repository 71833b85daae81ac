// A kill at any moment leaves a store that opens and agrees with the disk.
//
// For every command that changes the store, the drives' folders or the model
// cache (one row of the table below), the real build/bin/velmora-invoke runs
// the command once from a prepared state while a preloaded library
// (libvelmora_kill_at_write.so) counts the calls that change files below the
// application's folders: these are the kill points. Then, for each kill point
// (all of them, or as many as the row allows, spread evenly), the program
// starts again from the same state and is killed with SIGKILL right before
// that call. After each kill the program is started once more, opens the
// store and answers; the store is read from outside with the `sqlcipher`
// shell and the disk is walked, and:
//
// - the store passes SQLite's integrity and foreign key checks, holds exactly
//   one default drive while it holds drives, and the program lists the same
//   drives;
// - every indexed run folder holds its stems (16-bit WAV files that soxi
//   reads) and nothing else; every run folder on a drive is indexed; no
//   marker of an unfinished run, no hidden conversion file, no part of a
//   master copy and no journal entry is left; a master copy is the song;
// - every finished file in the model cache is the served model, byte for byte;
// - each part of the state (drives, purposes, settings, sign-in, runs, master
//   copies, model cache) is exactly as before the command or exactly as after
//   it ran to its end: nothing half-made.
//
// Each row prints "kill sweep | command | kill points | tried | killed | result";
// the rows run as tests of their own (label kill_sweep).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "net_support/fake_api.h"
#include "net_support/nginx_server.h"
#include "test_models.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using separation_run_test::read_text;
using test_support::InvokeProcess;
using test_support::write_file;

constexpr std::string_view kSettingKey = "ui.theme";
const std::regex kRunFolder("[0-9]{8}_[0-9]{4}--tessel-lite(-[0-9]+)?");

// One part of the observed state, by name.
using State = std::map<std::string, std::string>;

struct Sweep;

struct Row {
  std::string name;
  // Run normally after the store's first opening: the state the command starts from.
  std::function<void(Sweep&, InvokeProcess&)> setup;
  // The command's request, built once the store is open (it may look up ids).
  std::function<Json(Sweep&, InvokeProcess&)> command;
  bool opens_store = false;  // the command is the store's very first opening
  std::size_t most_points = 0;
  // For a command whose work goes on after its reply: waits for that work's
  // end (false when it did not end well, or the program ended first).
  std::function<bool(InvokeProcess&)> settle = {};
};

std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Sweep {
  test_support::TempDir dir;
  fs::path root = dir / "root";          // the program's every folder; the same path for every run
  fs::path snapshot = dir / "snapshot";  // the state the command starts from
  fs::path arm = dir / "arm";
  fs::path song = dir / "song.wav";
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::unique_ptr<net_support::NginxServer> nginx;
  std::string model_bytes;

  fs::path shim() const { return test_support::binary_dir() / "lib" / "libvelmora_kill_at_write.so"; }
  fs::path documents_drive() const { return root / "home/Documents/Velmora"; }

  std::vector<std::string> env() const {
    return {"VELMORA_KEYCHAIN=file:" + (root / "keys/kc").string(),
            "VELMORA_API_BASE_URL=" + api.base_url(),
            "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string(),
            "VELMORA_MODEL_KEY=" + separation_run_test::test_key_hex(),
            "VELMORA_AUDIO_OUTPUT=null",
            "OMP_NUM_THREADS=2",
            "OMP_WAIT_POLICY=PASSIVE"};
  }

  std::vector<std::string> killing_env(std::size_t kill_at, const fs::path& log) const {
    auto e = env();
    e.push_back("LD_PRELOAD=" + shim().string());
    // The application's folders and the drives; not its log folder.
    e.push_back("VELMORA_KILL_PATHS=" + (root / "data").string() + ":" + (root / "home").string() + ":" +
                (root / "drives").string() + ":" + (root / "keys").string());
    e.push_back("VELMORA_KILL_ARM=" + arm.string());
    e.push_back("VELMORA_KILL_AT=" + std::to_string(kill_at));
    e.push_back("VELMORA_KILL_LOG=" + log.string());
    return e;
  }

  // Sends a request and gives its reply (none when the program ended first).
  static std::optional<Json> ask(InvokeProcess& p, const std::string& cmd, const Json& args,
                                 std::chrono::seconds deadline = std::chrono::seconds(240)) {
    static int next = 0;
    const std::string id = cmd + "-" + std::to_string(++next);
    p.call(cmd, args, id);
    return p.reply_to(id, deadline);
  }

  static Json must(InvokeProcess& p, const std::string& cmd, const Json& args) {
    auto reply = ask(p, cmd, args);
    EXPECT_TRUE(reply && reply->contains("ok")) << cmd << ": " << (reply ? reply->dump() : "no reply") << "\n"
                                                << p.log();
    return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
  }

  static std::string drive_id(InvokeProcess& p, const std::string& label) {
    for (const auto& drive : must(p, "list_velstores", Json::object())) {
      if (drive.value("label", "") == label) return drive.value("id", "");
    }
    ADD_FAILURE() << "no drive labelled " << label;
    return {};
  }

  static Json separation(const fs::path& song, const std::string& song_name) {
    return {
        {"request", {{"filePath", song.string()}, {"artist", "Artist"}, {"songName", song_name}, {"tier", "lite"}}}};
  }

  void restore() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::copy(snapshot, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(arm, ec);
  }

  // The answers of each statement, read from outside with the sqlcipher
  // shell and the key of the keychain file, in one run of the shell.
  std::vector<std::vector<std::string>> sql(const std::vector<std::string>& statements) const {
    const std::string keychain = read_text(root / "keys/kc");
    const std::string prefix = "tarnic\ttarnic-local:tarnic-db-key\t";
    EXPECT_TRUE(keychain.starts_with(prefix));
    const std::string key = keychain.substr(prefix.size(), 64);
    std::string script = "PRAGMA key = '" + key + "';\n";
    for (std::size_t i = 0; i < statements.size(); ++i) {
      script += "SELECT '-- answer " + std::to_string(i) + "';\n" + statements[i] + "\n";
    }
    auto r = test_support::run({"sqlcipher", (root / "data/tarnic/tarnic-local-master.db").string()},
                               {.stdin_text = script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<std::string>> answers(statements.size());
    std::optional<std::size_t> at;  // lines before the first marker answer the key pragma
    for (const auto& line : lines_of(r.out)) {
      if (line.starts_with("-- answer ")) {
        at = std::stoul(line.substr(10));
      } else if (at && *at < answers.size()) {
        answers[*at].push_back(line);
      }
    }
    EXPECT_TRUE(at && *at + 1 == statements.size()) << r.out;
    return answers;
  }

  // soxi's answer for a stem file, asked once per version of the file.
  std::string soxi(const char* flag, const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    const std::string key = std::string(flag) + path.string() + std::to_string(st.st_size) + "@" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (auto known = soxi_answers.find(key); known != soxi_answers.end()) return known->second;
    auto r = test_support::run({"soxi", flag, path.string()});
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return soxi_answers[key] = r.out.substr(0, r.out.find('\n'));
  }
  std::map<std::string, std::string> soxi_answers;

  std::string relative(const std::string& path) const {
    return path.starts_with(root.string()) ? path.substr(root.string().size()) : path;
  }

  // Every entry below `folder` (relative, sorted, folders ending in "/",
  // run folder names replaced by "<run>"); checks each file on the way.
  std::vector<std::string> tree(const fs::path& folder, const std::function<void(const fs::path&)>& check,
                                bool empty_folders_allowed = false) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string name = fs::relative(it->path(), folder).string();
      name = std::regex_replace(name, kRunFolder, "<run>");
      const bool is_dir = it->is_directory() && !it->is_symlink();
      if (is_dir) {
        EXPECT_TRUE(empty_folders_allowed || !fs::is_empty(it->path())) << "empty folder left: " << it->path();
      } else {
        check(it->path());
      }
      out.push_back(name + (is_dir ? "/" : ""));
    }
    EXPECT_FALSE(ec) << ec.message();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Starts the program, lets it open the store, and reads the state from the
  // program, the store and the disk, checking what must hold in every state.
  State observe() {
    State state;
    {
      InvokeProcess p(root, env());
      EXPECT_TRUE(p.started());
      auto opened = ask(p, "init_shelter", Json::object());
      EXPECT_TRUE(opened && opened->dump().starts_with(R"({"ok":{"ready":true})"))
          << (opened ? opened->dump() : "no reply") << "\n"
          << p.log();
      const Json listed = must(p, "list_velstores", Json::object());
      std::vector<std::string> views;
      for (const auto& d : listed) views.push_back(d.value("id", "") + "|" + (d.value("isDefault", false) ? "1" : "0"));
      std::sort(views.begin(), views.end());
      state["program: drives"] = text_of(views);
      state["program: signed in"] = must(p, "is_authenticated", Json::object()).dump();
      state["program: setting"] = must(p, "get_setting", {{"key", kSettingKey}}).dump();
      EXPECT_EQ(p.finish(), 0) << p.log();
    }

    const auto answers = sql({"PRAGMA integrity_check;", "PRAGMA foreign_key_check;",
                              "SELECT id, label, path, is_default FROM velmora_drives ORDER BY label;",
                              "SELECT purpose, drive_id FROM velmora_drive_purposes ORDER BY purpose;",
                              "SELECT key, value FROM velmora_settings WHERE key = '" + std::string(kSettingKey) + "';",
                              "SELECT id, provider, length(credentials) > 0 FROM tarnic_credentials;",
                              "SELECT drive_id, relative_path, stem_count FROM velmora_stems_index;"});
    EXPECT_EQ(answers[0], std::vector<std::string>{"ok"});
    EXPECT_EQ(answers[1], std::vector<std::string>{});
    // The drives: exactly one default while there are any, and the program lists the same.
    const auto& drives = answers[2];
    std::map<std::string, std::string> label_of, path_of;
    std::vector<std::string> ids, summary;
    std::size_t defaults = 0;
    for (const auto& line : drives) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string part; std::getline(in, part, '|');) f.push_back(part);
      if (f.size() != 4) {
        ADD_FAILURE() << "drive row " << line;
        continue;
      }
      label_of[f[0]] = f[1];
      path_of[f[0]] = f[2];
      ids.push_back(f[0] + "|" + f[3]);
      defaults += f[3] == "1";
      summary.push_back(f[1] + " " + relative(f[2]) + (f[3] == "1" ? " default" : ""));
    }
    EXPECT_EQ(defaults, drives.empty() ? 0u : 1u) << text_of(drives);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(state["program: drives"], text_of(ids));
    state.erase("program: drives");
    state["drives"] = text_of(summary);

    std::vector<std::string> purposes;
    for (const auto& line : answers[3]) {
      const auto bar = line.find('|');
      purposes.push_back(line.substr(0, bar) + " " + label_of[line.substr(bar + 1)]);
    }
    state["purposes"] = text_of(purposes);
    state["settings"] = text_of(answers[4]) + state["program: setting"];
    state.erase("program: setting");
    state["sign-in"] = text_of(answers[5]) + state["program: signed in"];
    state.erase("program: signed in");

    // The runs: the index and the run folders agree, each run whole.
    std::vector<std::string> runs;
    std::set<std::string> indexed;
    for (const auto& line : answers[6]) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string part; std::getline(in, part, '|');) f.push_back(part);
      if (f.size() != 3 || !path_of.contains(f[0])) {
        ADD_FAILURE() << "index row " << line;
        continue;
      }
      const fs::path folder = fs::path(path_of[f[0]]) / f[1];
      indexed.insert(folder.string());
      EXPECT_TRUE(fs::is_directory(folder)) << "indexed run folder missing: " << folder;
      runs.push_back(label_of[f[0]] + " " + std::regex_replace(f[1], kRunFolder, "<run>") + " " + f[2]);
    }
    std::sort(runs.begin(), runs.end());
    const std::string song_bytes = read_text(song);
    std::vector<std::string> stems_tree, masters_tree;
    for (const auto& [id, path] : path_of) {
      const fs::path stems = fs::path(path) / "Stems";
      for (auto& entry : tree(stems, [&](const fs::path& file) {
             const std::string name = file.filename().string();
             EXPECT_TRUE(indexed.contains(file.parent_path().string()))
                 << "file of a run that is not indexed: " << file;
             EXPECT_TRUE(name == "vocals.wav" || name == "instrumental.wav") << "not a stem: " << file;
             EXPECT_EQ(soxi("-b", file), "16") << file;
             EXPECT_EQ(soxi("-c", file), "2") << file;
           })) {
        stems_tree.push_back(label_of[id] + " " + entry);
      }
      for (auto& entry : tree(fs::path(path) / "Masters", [&](const fs::path& file) {
             EXPECT_EQ(file.filename(), "song.wav") << "not a master copy: " << file;
             EXPECT_TRUE(read_text(file) == song_bytes) << "master copy is not the song: " << file;
           })) {
        masters_tree.push_back(label_of[id] + " " + entry);
      }
    }
    state["runs"] = text_of(runs) + text_of(stems_tree);
    state["master copies"] = text_of(masters_tree);
    // No journal entry outlives the opening that cleared its run.
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(root / "data/velmora/unfinished-runs", ec) ||
                fs::is_empty(root / "data/velmora/unfinished-runs"));

    // The model cache: a finished file is the served model; a part (and the
    // folder that holds it) may be left, and so may the record of a model
    // file's check (or its temporary), which is no model.
    auto model_file = [](const std::string& name) {
      return name.find(".part") == std::string::npos && name.find(".checked") == std::string::npos;
    };
    std::vector<std::string> cache;
    for (const auto& entry : tree(
             root / "data/ovri/ai/models",
             [&](const fs::path& file) {
               if (!model_file(file.filename().string())) return;
               EXPECT_EQ(file.filename(), "tessel-lite-v1.quib") << file;
               EXPECT_TRUE(read_text(file) == model_bytes) << "cached model is not the served one: " << file;
             },
             true)) {
      if (!entry.ends_with("/") && model_file(entry)) cache.push_back(entry);
    }
    state["model cache"] = text_of(cache);
    return state;
  }

  // The command once, from the snapshot, under the library; the kill log's lines.
  std::vector<std::string> run_once(const Row& row, std::size_t kill_at, const fs::path& log) {
    restore();
    std::error_code ec;
    fs::remove(log, ec);
    InvokeProcess p(root, killing_env(kill_at, log));
    EXPECT_TRUE(p.started());
    Json request;
    if (row.opens_store) {
      write_file(arm, std::string("now"));
    } else {
      auto opened = ask(p, "init_shelter", Json::object());
      EXPECT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "no reply") << p.log();
      request = row.command(*this, p);
      write_file(arm, std::string("now"));
    }
    const Json cmd = row.opens_store ? Json{{"cmd", "init_shelter"}, {"args", Json::object()}} : request;
    auto reply = ask(p, cmd["cmd"], cmd["args"]);
    const bool settled = !row.settle || (reply && row.settle(p));
    if (kill_at == 0) {
      EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply") << "\n" << p.log();
      EXPECT_TRUE(settled) << p.log();
    }
    p.finish(std::chrono::seconds(120));
    return fs::exists(log) ? lines_of(read_text(log)) : std::vector<std::string>{};
  }
};

std::vector<Row> rows() {
  auto register_drive = [](Sweep& s, InvokeProcess& p, const std::string& label) {
    fs::create_directories(s.root / "drives" / label);
    Sweep::must(p, "register_velstore",
                {{"request",
                  {{"label", label},
                   {"path", (s.root / "drives" / label).string()},
                   {"speedTier", nullptr},
                   {"maxBytes", nullptr}}}});
  };
  auto sign_in = [](Sweep&, InvokeProcess& p) { Sweep::must(p, "exchange_auth_code", {{"code", "c0de"}}); };
  auto none = [](Sweep&, InvokeProcess&) {};
  auto command = [](std::string cmd, Json args) {
    return [cmd, args](Sweep&, InvokeProcess&) { return Json{{"cmd", cmd}, {"args", args}}; };
  };
  // Each row tries at most 8 kill points spread evenly over its own (the
  // store's commands have 4 to 16, the first opening, the separations and
  // the downloads 50 to 250): every kill point costs two starts of the program,
  // and the sweep must stay within a few minutes on a loaded machine.
  // VELMORA_KILL_SWEEP_POINTS=all tries every point of every row.
  return {
      {"init_shelter (first opening)", none, {}, true, 8},
      {"register_velstore (a second drive)", none,
       [](Sweep& s, InvokeProcess&) {
         fs::create_directories(s.root / "drives" / "Extra");
         return Json{{"cmd", "register_velstore"},
                     {"args",
                      {{"request",
                        {{"label", "Extra"},
                         {"path", (s.root / "drives/Extra").string()},
                         {"speedTier", "fast"},
                         {"maxBytes", nullptr}}}}}};
       },
       false, 8},
      {"register_velstore (the only drive)",
       [](Sweep& s, InvokeProcess& p) {
         Sweep::must(p, "remove_velstore", {{"id", Sweep::drive_id(p, "Velmora")}});
         fs::create_directories(s.root / "drives" / "Only");
       },
       [](Sweep& s, InvokeProcess&) {
         return Json{{"cmd", "register_velstore"},
                     {"args",
                      {{"request",
                        {{"label", "Only"},
                         {"path", (s.root / "drives/Only").string()},
                         {"speedTier", nullptr},
                         {"maxBytes", nullptr}}}}}};
       },
       false, 8},
      {"remove_velstore (the default of three)",
       [register_drive](Sweep& s, InvokeProcess& p) {
         register_drive(s, p, "A");
         register_drive(s, p, "B");
       },
       [](Sweep&, InvokeProcess& p) {
         return Json{{"cmd", "remove_velstore"}, {"args", {{"id", Sweep::drive_id(p, "Velmora")}}}};
       },
       false, 8},
      {"set_default_velstore", [register_drive](Sweep& s, InvokeProcess& p) { register_drive(s, p, "A"); },
       [](Sweep&, InvokeProcess& p) {
         return Json{{"cmd", "set_default_velstore"}, {"args", {{"id", Sweep::drive_id(p, "A")}}}};
       },
       false, 8},
      {"set_drive_purpose",
       [register_drive](Sweep& s, InvokeProcess& p) {
         register_drive(s, p, "A");
         Sweep::must(p, "set_drive_purpose",
                     {{"request", {{"purpose", "stems"}, {"driveId", Sweep::drive_id(p, "Velmora")}}}});
       },
       [](Sweep&, InvokeProcess& p) {
         return Json{{"cmd", "set_drive_purpose"},
                     {"args", {{"request", {{"purpose", "stems"}, {"driveId", Sweep::drive_id(p, "A")}}}}}};
       },
       false, 8},
      {"set_setting",
       [](Sweep&, InvokeProcess& p) {
         Sweep::must(p, "set_setting", {{"key", kSettingKey}, {"value", "dark"}});
       },
       command("set_setting", {{"key", kSettingKey}, {"value", "light"}}), false, 8},
      {"exchange_auth_code (sign-in)", none, command("exchange_auth_code", {{"code", "c0de"}}), false, 8},
      {"sign_out", sign_in, command("sign_out", Json::object()), false, 8},
      {"tessel_separate (model cached)",
       [sign_in](Sweep& s, InvokeProcess& p) {
         sign_in(s, p);
         Sweep::must(p, "tessel_separate", Sweep::separation(s.song, "Warm-up"));
       },
       [](Sweep& s, InvokeProcess&) {
         return Json{{"cmd", "tessel_separate"}, {"args", Sweep::separation(s.song, "Song")}};
       },
       false, 8},
      {"tessel_separate (model downloaded, renamed into the cache)", sign_in,
       [](Sweep& s, InvokeProcess&) {
         return Json{{"cmd", "tessel_separate"}, {"args", Sweep::separation(s.song, "Song")}};
       },
       false, 8},
      {"ovri_ai_warmup (the download manager, renamed into the cache)", sign_in,
       command("ovri_ai_warmup", Json::object()), false, 8,
       [](InvokeProcess& p) {
         auto done = p.wait_for([](const Json& l) {
           return l.value("event", "") == "ovri-ai:warmup" && l["payload"].value("task", "") == "model-tessel-lite" &&
                  (l["payload"].value("status", "") == "ready" || l["payload"].value("status", "") == "failed");
         });
         return done && (*done)["payload"].value("status", "") == "ready";
       }},
      {"purge_model_cache",
       [sign_in](Sweep& s, InvokeProcess& p) {
         sign_in(s, p);
         Sweep::must(p, "tessel_separate", Sweep::separation(s.song, "Warm-up"));
       },
       command("purge_model_cache", Json::object()), false, 8},
  };
}

// A row is named by its command in test output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class KillSweepTest : public ::testing::TestWithParam<Row> {};

TEST_P(KillSweepTest, EveryKillPointLeavesAStoreThatAgreesWithTheDisk) {
  const Row& row = GetParam();
  for (const char* tool : {"sqlcipher", "sox", "soxi"}) {
    ASSERT_TRUE(test_support::have_program(tool)) << tool << " is needed: install it (scripts/deps/store.txt)";
  }
  ASSERT_TRUE(net_support::NginxServer::available()) << "nginx is needed: install it (scripts/deps)";
  Sweep s;
  ASSERT_TRUE(fs::exists(s.shim())) << s.shim() << " is missing: build velmora_kill_at_write";

  // The services: sign-in, signed model addresses, the model itself.
  s.api.on("POST", "/id/auth/exchange", [](const net_support::Recorded&) {
    const Json user{{"id", "u1"},
                    {"email", "a@b.c"},
                    {"handle", "ab"},
                    {"isEmailVerified", true},
                    {"createdAt", "2026-01-01T00:00:00Z"}};
    return net_support::Answer{.body =
                                   Json{{"access_token", "acc-1"}, {"refresh_token", "ref-1"}, {"user", user}}.dump()};
  });
  s.api.on("POST", "/id/auth/logout", [](const net_support::Recorded&) { return net_support::Answer{.body = "{}"}; });
  s.nginx = std::make_unique<net_support::NginxServer>(s.ca, s.dir / "nginx", s.dir / "www");
  ASSERT_TRUE(s.nginx->running());
  // Only Tessel Lite is served (as by the stand-ins).
  s.api.on("POST", "/quib/models/download-token", [&s](const net_support::Recorded& r) {
    if (Json::parse(r.body, nullptr, false).value("model_name", "") != "tessel-lite") {
      return net_support::Answer{.status = 404, .body = R"({"error":"no such model"})"};
    }
    return net_support::Answer{.body = Json{{"url", s.nginx->base_url() + "/tessel-lite.quib"}}.dump()};
  });
  const auto plain = separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                             separation_run_test::shipped_keymap("tessel_lite"));
  std::vector<std::uint8_t> bytes(plain.size());
  std::memcpy(bytes.data(), plain.data(), plain.size());
  const auto sealed = separation_run_test::quib_of(bytes, "format=quib; model=Tessel Lite Sweep, v=1");
  s.model_bytes.assign(sealed.begin(), sealed.end());
  write_file(s.dir / "www/tessel-lite.quib", s.model_bytes);
  auto made = test_support::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", s.song.string(), "synth", "2",
                                 "sine", "330", "sine", "440", "gain", "-6"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // The state the command starts from.
  fs::create_directories(s.root / "keys");
  fs::create_directories(s.root / "home/Documents");
  if (!row.opens_store) {
    InvokeProcess p(s.root, s.env());
    ASSERT_TRUE(p.started());
    Sweep::must(p, "init_shelter", Json::object());
    row.setup(s, p);
    ASSERT_EQ(p.finish(), 0) << p.log();
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  fs::copy(s.root, s.snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  s.restore();
  const State before = s.observe();
  // The kill points: the counted calls of one whole run.
  const auto counted = s.run_once(row, 0, s.dir / "count.log");
  const State after = s.observe();
  ASSERT_FALSE(counted.empty()) << "no call was counted: is the library preloaded?";
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the command does not run to its end";
  if (!row.opens_store) {
    EXPECT_NE(before, after) << "the command changed nothing";
  }

  // Every kill point, or as many as the row allows spread evenly over them
  // (VELMORA_KILL_SWEEP_POINTS: "all", or a number for every row).
  std::size_t most = row.most_points;
  if (const char* wanted = std::getenv("VELMORA_KILL_SWEEP_POINTS")) {
    most = std::string_view(wanted) == "all" ? counted.size() : std::strtoul(wanted, nullptr, 10);
  }
  std::vector<std::size_t> points;
  const std::size_t count = counted.size();
  const std::size_t tried = std::min(count, most);
  for (std::size_t i = 1; i <= tried; ++i) points.push_back(std::max<std::size_t>(1, i * count / tried));
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::size_t attempted = 0, killed = 0;
  for (std::size_t point : points) {
    SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(count) + ": " + counted[point - 1]);
    ++attempted;
    const auto log = s.run_once(row, point, s.dir / "kill.log");
    killed += std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("killed "); });
    const State state = s.observe();
    for (const auto& [part, value] : state) {
      EXPECT_TRUE(value == before.at(part) || value == after.at(part))
          << part << " is neither as before nor as after the command:\n"
          << value << "-- before:\n"
          << before.at(part) << "-- after:\n"
          << after.at(part);
    }
    if (::testing::Test::HasFailure()) break;  // one broken point says enough
  }
  // The calls may come in another order from run to run (threads), so a
  // point may fall after the last call of that run; most points must kill.
  EXPECT_GE(killed * 4, attempted * 3) << killed << " of " << attempted << " points killed";
  std::printf("kill sweep | %s | %zu | %zu | %zu | %s\n", row.name.c_str(), count, attempted, killed,
              ::testing::Test::HasFailure() ? "FAILED" : "agrees");
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Commands, KillSweepTest, ::testing::ValuesIn(rows()), row_name);

}  // namespace
