// tessel_separate end to end through build/bin/velmora-invoke: the store
// opened by init_shelter (file keychain, default drive), a user signed in
// through a fake web API on 127.0.0.1 (roles on "/id/me", signed model
// addresses), model containers made at test time and served by Debian's
// nginx, songs made by sox, stand-in scripts behind a temporary proteus
// runtime. Files are checked with soxi and libsndfile, the index rows with
// the sqlcipher shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "audio_oracle.h"
#include "fake_script.h"
#include "net_support/fake_api.h"
#include "net_support/nginx_server.h"
#include "onnx_net.h"
#include "test_models.h"
#include "test_support/files.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using separation_run_test::entries;
using separation_run_test::read_text;
using test_support::write_file;
using Reports = std::vector<std::pair<std::string, std::int64_t>>;

std::string soxi(const char* flag, const fs::path& path) {
  auto r = test_support::run({"soxi", flag, path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

void sox(std::vector<std::string> args) {
  args.insert(args.begin(), "sox");
  auto r = test_support::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The documents folder (and with it the default drive) on a FUSE file system
// over `backing`, mounted in a private mount namespace of the program (root;
// CI runs as root): a drive that can be paused (SIGSTOP, SIGCONT), or that
// stops answering in the first write into a file whose name ends with
// `freeze` until it gets SIGUSR1.
class FuseDrive {
 public:
  FuseDrive(const fs::path& dir, std::string freeze)
      : documents_(dir / "home/Documents"),
        backing_(dir / "backing"),
        pid_file_(dir / "fuse.pid"),
        freeze_(std::move(freeze)) {
    fs::create_directories(documents_);
    fs::create_directories(backing_);
    fs::remove(pid_file_);
    fs::remove(out_file());
  }
  ~FuseDrive() {
    if (const int server = pid(); server > 0) ::kill(server, SIGKILL);
  }

  // The words that start velmora-invoke on the mount (test_support::InvokeProcess).
  std::vector<std::string> launcher() const {
    return test_support::fuse_launcher({(test_support::binary_dir() / "bin" / "tests" / "pausable_fuse").string(),
                                        backing_.string(), documents_.string(), freeze_},
                                       pid_file_);
  }

  // True once the server holds its first write into `freeze`.
  bool frozen(std::chrono::seconds limit = std::chrono::seconds(120)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (read_text(out_file()).find("frozen ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void signal(int sig) const { ASSERT_EQ(::kill(pid(), sig), 0) << sig; }

  // What the program wrote to the documents folder.
  const fs::path& backing() const { return backing_; }

 private:
  fs::path out_file() const { return pid_file_.string() + ".out"; }
  int pid() const {
    int pid = 0;
    std::istringstream(read_text(pid_file_)) >> pid;
    return pid;
  }

  fs::path documents_, backing_, pid_file_;
  std::string freeze_;
};

class TesselSeparateInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sox", "soxi", "sqlcipher"}) {
      if (!test_support::have_program(tool)) GTEST_SKIP() << tool << " not installed";
    }
    if (!net_support::NginxServer::available()) GTEST_SKIP() << "nginx not installed";

    // The fake web API: sign-in, the user's role, signed model addresses.
    api.on("POST", "/id/auth/exchange", [](const net_support::Recorded&) {
      const Json user{{"id", "u1"},
                      {"email", "a@b.c"},
                      {"handle", "ab"},
                      {"isEmailVerified", true},
                      {"createdAt", "2026-01-01T00:00:00Z"}};
      return net_support::Answer{
          .body = Json{{"access_token", "acc-1"}, {"refresh_token", "ref-1"}, {"user", user}}.dump()};
    });
    set_me(R"({"appRole":"admin"})");
    api.on("POST", "/quib/models/download-token", [this](const net_support::Recorded& r) {
      const auto name = Json::parse(r.body)["model_name"].get<std::string>();
      return net_support::Answer{.body = Json{{"url", nginx->base_url() + "/" + name + ".quib"}}.dump()};
    });
    nginx = std::make_unique<net_support::NginxServer>(ca, dir / "nginx", dir / "www");
    ASSERT_TRUE(nginx->running());

    // The working folder: stand-in scripts, model folders, the ONNX configuration.
    for (const char* script : {"bsroformer_inference.py", "marlwind_inference.py"}) {
      write_file(work / "tools/model-tools" / script, std::string(separation_test::kFakeScript));
    }
    fs::create_directories(work / "models/bs-roformer/bs-roformer-sw");
    write_file(work / "models/mdx/vocals-mdx23c/config.yaml", std::string("model: {}\n"));
    write_file(work / "models/onnx/mdx23c-vocals.json", separation_run_test::known_net_config().dump());
    // The proteus environment's interpreter.
    const fs::path python = dir / "data/ovri/ai/proteus/.proteus-deps/bin/python";
    fs::create_directories(python.parent_path());
    fs::create_symlink("/usr/bin/python3", python);
    // Small models: the sizes the in-process engines build them with.
    write_file(
        dir / "sizes.json",
        Json{{"uru", {{"dim", 8}, {"depth", 1}, {"heads", 2}, {"dim_head", 8}, {"ff_mult", 2}, {"mask_expansion", 1}}},
             {"tessel_core", {{"depth", 2}, {"heads", 2}, {"dim_head", 8}, {"chunk_size", 88200}}}}
            .dump());
  }

  void set_me(const std::string& body) {
    api.on("GET", "/id/me", [body](const net_support::Recorded&) { return net_support::Answer{.body = body}; });
  }

  // A model container served under the entry's name.
  template <class Bytes>
  void serve_model(const std::string& name, const Bytes& plain, const std::string& container_name = {}) {
    std::vector<std::uint8_t> bytes(plain.size());
    std::memcpy(bytes.data(), plain.data(), plain.size());
    write_file(dir / "www" / (name + ".quib"), separation_run_test::quib_of(bytes, container_name));
  }

  std::vector<std::string> env() const {
    return {"VELMORA_KEYCHAIN=file:" + (dir / "keys/kc").string(),
            "VELMORA_API_BASE_URL=" + api.base_url(),
            "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string(),
            "VELMORA_MODEL_KEY=" + separation_run_test::test_key_hex(),
            "VELMORA_MODEL_SIZES=" + (dir / "sizes.json").string(),
            "FAKE_SCRIPT_SCENARIO=" + (dir / "scenario.json").string(),
            "OMP_NUM_THREADS=2",
            "OMP_WAIT_POLICY=PASSIVE"};
  }

  // velmora-invoke with the store open and the user signed in (started
  // through `launcher` when given, see InvokeProcess).
  std::unique_ptr<test_support::InvokeProcess> start(const std::vector<std::string>& launcher = {}) {
    auto p = std::make_unique<test_support::InvokeProcess>(dir.path(), env(), work, launcher);
    EXPECT_TRUE(p->started());
    // One after the other: the sign-in stores its tokens in the opened store.
    for (const auto& [id, name, args] : {std::tuple{"open", "init_shelter", Json::object()},
                                         std::tuple{"signin", "exchange_auth_code", Json{{"code", "c0de"}}}}) {
      p->call(name, args, id);
      auto reply = p->reply_to(id);
      EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply") << p->log();
    }
    return p;
  }

  // The reply to one request and the progress reports sent while it ran.
  struct Outcome {
    Json reply;
    Reports reports;
  };
  Outcome separate(test_support::InvokeProcess& p, const Json& request, const std::string& id,
                   std::chrono::seconds deadline = std::chrono::seconds(240)) {
    const std::size_t from = p.lines().size();
    p.call("tessel_separate", {{"request", request}}, id);
    Outcome out;
    auto reply = p.reply_to(id, deadline);
    EXPECT_TRUE(reply) << "no reply to " << id << "\n" << p.log();
    if (reply) out.reply = *reply;
    const auto lines = p.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("event", "") == "stems-progress") {
        out.reports.emplace_back(lines[i]["payload"]["stage"].get<std::string>(),
                                 lines[i]["payload"]["percent"].get<std::int64_t>());
      }
    }
    return out;
  }

  // Starts Tessel Lite on "long.wav" as "Artist"/`song` and waits until its
  // first chunk is done; false when that report did not come.
  bool start_long_run(test_support::InvokeProcess& p, const std::string& song, const std::string& run_id,
                      const std::string& id) {
    p.call("tessel_separate",
           {{"request",
             {{"filePath", (dir / "long.wav").string()},
              {"artist", "Artist"},
              {"songName", song},
              {"tier", "lite"},
              {"runId", run_id}}}},
           id);
    return p
        .wait_for([](const Json& l) {
          return l.value("event", "") == "stems-progress" &&
                 std::regex_match(l["payload"]["stage"].get<std::string>(), std::regex("chunk_1_of_[0-9]+"));
        })
        .has_value();
  }

  // Rows of the run index as the sqlcipher shell reads them with the key of the keychain file.
  std::vector<std::string> index_rows(const std::string& select) {
    const std::string keychain = read_text(dir / "keys/kc");
    const std::string prefix = "tarnic\ttarnic-local:tarnic-db-key\t";
    EXPECT_TRUE(keychain.starts_with(prefix));
    const std::string key = keychain.substr(prefix.size(), 64);
    auto r = test_support::run({"sqlcipher", (dir / "data/tarnic/tarnic-local-master.db").string()},
                               {.stdin_text = "PRAGMA key = '" + key + "';\n" + select + "\n"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const auto end = r.out.find('\n', start);
      const auto line = r.out.substr(start, end - start);
      if (line != "ok") rows.push_back(line);  // "ok" answers the key pragma
      start = end == std::string::npos ? r.out.size() : end + 1;
    }
    return rows;
  }

  // velmora-invoke on `drive` with the drive deadline `deadline` (seconds, as
  // the setting takes them), Tessel Lite started on `song_file` as
  // "Artist"/`song` (run id and call id "run").
  std::unique_ptr<test_support::InvokeProcess> start_run_on(const FuseDrive& drive, const std::string& deadline,
                                                            const std::string& song_file, const std::string& song) {
    auto p = start(drive.launcher());
    p->call("set_setting", {{"key", "storage.drive_deadline_secs"}, {"value", deadline}}, "deadline");
    auto set = p->reply_to("deadline");
    EXPECT_TRUE(set && set->contains("ok")) << p->log();
    p->call("tessel_separate",
            {{"request",
              {{"filePath", (dir / song_file).string()},
               {"artist", "Artist"},
               {"songName", song},
               {"tier", "lite"},
               {"runId", "run"}}}},
            "run");
    return p;
  }

  // What a run that ended before its index row leaves on `drive`: its master
  // copy, and no run folder, journal entry or row.
  void expect_cleared(const FuseDrive& drive, const std::string& song, const std::string& song_file) {
    EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});
    const fs::path velmora = drive.backing() / "Velmora";
    EXPECT_EQ(entries(velmora / "Stems/Artist" / song), std::vector<std::string>{});
    EXPECT_EQ(read_text(velmora / "Masters/Artist" / song / song_file), read_text(dir / song_file));
    EXPECT_EQ(index_rows(fmt::format("SELECT COUNT(*) FROM velmora_stems_index WHERE song_name = '{}';", song)),
              std::vector<std::string>{"0"});
  }

  fs::path stems_root() const { return dir / "home/Documents/Velmora/Stems"; }
  fs::path masters_root() const { return dir / "home/Documents/Velmora/Masters"; }

  test_support::TempDir dir;
  fs::path work = dir / "work";
  net_support::TestCa ca = net_support::make_test_ca(dir / "ca");
  net_support::FakeApi api{ca};
  std::unique_ptr<net_support::NginxServer> nginx;
};

// Every engine key end to end: the reply, the progress reports, the files at
// the tier's bit depth, the index row.
TEST_F(TesselSeparateInvokeTest, EveryEngineKey) {
  const auto net = separation_run_test::known_onnx_net();
  if (net.empty()) GTEST_SKIP() << "PyTorch could not export the test net";
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")),
              "format=quib; model=Quib Tessel Lite Test (by Tests), v=1");
  serve_model("tessel-core",
              separation_run_test::random_safetensors(separation_run_test::roformer_tensors(8, 2, 2, 8, 16, 8), 2,
                                                      separation_run_test::shipped_keymap("tessel_core")));
  serve_model("tessel-core-uru",
              separation_run_test::random_safetensors(separation_run_test::roformer_tensors(8, 1, 2, 8, 16, 8, 1.0), 3),
              "model=Quib Tessel Core Uru");
  serve_model("tessel-lite-alloy", read_text(net));
  serve_model("tessel-lite-proteus", std::string(300000, 'l'));
  serve_model("tessel-core-proteus", std::string(500000, 'c'));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "song44.wav").string(), "synth", "1", "sine", "330", "sine",
       "440", "gain", "-6"});
  sox({"-n", "-r", "48000", "-c", "2", "-b", "24", (dir / "song48.flac").string(), "synth", "1", "sine", "220", "sine",
       "550", "gain", "-6"});
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", (dir / "song48.wav").string(), "synth", "1", "sine", "250", "sine",
       "500", "gain", "-6"});
  // What the stand-in scripts write: copies of a float stem.
  sox({"-n", "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32", (dir / "stem.wav").string(), "synth", "0.5",
       "sine", "700"});
  write_file(dir / "scenario.json",
             Json{{"files", {"vocals.wav", "instrumental.wav"}}, {"copy_from", (dir / "stem.wav").string()}}.dump());

  struct Row {
    std::string key;
    Json request;  // beside filePath, artist, songName
    std::string song;
    std::string display_name, engine, runtime, compute;
    std::uint64_t stem_count;
    Reports reports;
    std::vector<std::string> files;
    std::string bits, rate;
    std::string metadata_rest;  // after "durationMs":N,
  };
  // Beside the rows: the stem files of the two- and the seven-stem models, and
  // the reports of the stand-in scripts (they only start their work).
  const std::vector<std::string> two_stems = {"instrumental.wav", "vocals.wav"};
  const std::vector<std::string> seven_stems = {"bass.wav",  "drums.wav", "guitar.wav", "instrumental.wav",
                                                "other.wav", "piano.wav", "vocals.wav"};
  const Reports script_reports = {{"engine_selected", 3}, {"separating", 40}};
  // clang-format off
  const std::vector<Row> rows = {
      {"lite/vavu", {{"tier", "lite"}}, "song44.wav",
       "Tessel Lite Test", "vavu", "vibranium", "cpu", 3,
       {{"engine_selected", 3}, {"loading_model", 5}, {"loading_audio", 10}, {"separating", 20},
        {"chunk_1_of_1", 85}, {"saving_stems", 85}, {"complete", 100}},
       two_stems, "16", "44100", R"("engine":"auto","numOverlap":0,"precision":"auto"})"},
      {"core/vavu", {{"tier", "core"}, {"engineRuntime", "vavu"}}, "song48.flac",
       "Tessel Core", "vavu", "vibranium", "cpu", 7,
       {{"engine_selected", 3}, {"loading_model", 5}, {"loading_audio", 10}, {"resampling_input", 15},
        {"separating", 20}, {"chunk_1_of_1", 85}, {"resampling_stems", 80}, {"saving_stems", 85}, {"complete", 100}},
       seven_stems, "24", "48000", R"("engine":"vavu","numOverlap":0,"precision":"auto"})"},
      {"core/uru", {{"tier", "core"}, {"engineRuntime", "uru"}, {"chunkSize", 88200}, {"numOverlap", 2},
                    {"precision", "fp16"}, {"modelSource", "anything"}}, "song44.wav",
       "Tessel Core Uru", "vavu", "Uru", "cpu", 7,
       {{"engine_selected", 3}, {"loading_model", 5}, {"loading_model", 8}, {"loading_audio", 12},
        {"separating", 20}, {"saving_stems", 85}, {"complete", 100}},
       seven_stems, "24", "44100", R"("engine":"uru","numOverlap":2,"precision":"fp16"})"},
      {"lite/alloy", {{"tier", "lite"}, {"engineRuntime", "alloy"}}, "song48.wav",
       "Tessel Lite", "vavu", "alloy", "cpu", 3,
       {{"engine_selected", 3}, {"loading_model", 5}, {"loading_audio", 10}, {"separating", 20},
        {"saving_stems", 80}, {"complete", 100}},
       {"instrumental.wav", "other.wav", "vocals.wav"}, "16", "48000",
       R"("engine":"alloy","numOverlap":0,"precision":"auto"})"},
      {"lite/proteus", {{"tier", "lite"}, {"engineRuntime", "proteus"}}, "song44.wav",
       "Tessel Lite", "proteus", "vibranium", "cpu", 1, script_reports,
       two_stems, "16", "44100", R"("engine":"proteus","numOverlap":0,"precision":"auto"})"},
      {"core/proteus", {{"tier", "core"}, {"engineRuntime", "proteus"}}, "song44.wav",
       "Tessel Core", "proteus", "vibranium", "cpu", 1, script_reports,
       two_stems, "24", "44100", R"("engine":"proteus","numOverlap":0,"precision":"auto"})"},
  };
  // clang-format on

  auto p = start();
  std::vector<std::string> run_folders;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    Json request = row.request;
    request["filePath"] = (dir / row.song).string();
    request["artist"] = "Artist";
    request["songName"] = row.key;  // "lite/vavu": a nested folder
    auto out = separate(*p, request, row.key);
    ASSERT_TRUE(out.reply.contains("ok")) << out.reply.dump() << "\n" << p->log();
    const Json& r = out.reply["ok"];
    const std::string run_folder = r.value("runFolder", "");
    run_folders.push_back(run_folder);
    const std::string tier = row.request["tier"];
    EXPECT_TRUE(std::regex_match(run_folder, std::regex("[0-9]{8}_[0-9]{4}--tessel-" + tier))) << run_folder;
    const fs::path stems_dir = stems_root() / "Artist" / row.key / run_folder;
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"stemsDir", "mastersDir", "runFolder", "stemCount", "durationMs", "tier",
                                              "displayName", "engine", "runtime", "compute"}));
    EXPECT_EQ(r["stemsDir"], stems_dir.string());
    EXPECT_EQ(r["mastersDir"], (masters_root() / "Artist" / row.key).string());
    EXPECT_EQ(r["stemCount"], row.stem_count);
    EXPECT_TRUE(r["durationMs"].is_number_unsigned());
    EXPECT_EQ(r["tier"], tier);
    EXPECT_EQ(r["displayName"], row.display_name);
    EXPECT_EQ(r["engine"], row.engine);
    EXPECT_EQ(r["runtime"], row.runtime);
    EXPECT_EQ(r["compute"], row.compute);
    EXPECT_EQ(out.reports, row.reports);
    // The stems at the tier's depth and the song's rate; the master copy beside.
    auto files = entries(stems_dir);
    std::erase(files, "fake-record.json");  // the stand-in script's own notes
    EXPECT_EQ(files, row.files);
    for (const auto& f : row.files) {
      SCOPED_TRACE(f);
      EXPECT_EQ(soxi("-b", stems_dir / f), row.bits);
      EXPECT_EQ(soxi("-r", stems_dir / f), row.rate);
      EXPECT_EQ(soxi("-c", stems_dir / f), "2");
    }
    EXPECT_EQ(read_text(masters_root() / "Artist" / row.key / row.song), read_text(dir / row.song));
    // Index row: relative path, stem count and metadata.
    const auto found = index_rows(
        "SELECT drive_id = (SELECT id FROM velmora_drives WHERE is_default = 1), artist, "
        "song_name, tier, stem_count, relative_path, metadata FROM velmora_stems_index "
        "WHERE run_folder = '" +
        run_folder + "' AND song_name = '" + row.key + "';");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0],
              fmt::format("1|Artist|{}|{}|{}|Stems/Artist/{}/{}|{{\"chunkSize\":{},\"durationMs\":{},{}", row.key, tier,
                          row.stem_count, row.key, run_folder, row.request.value("chunkSize", 0),
                          r["durationMs"].get<std::uint64_t>(), row.metadata_rest));
  }
  EXPECT_EQ(p->finish(), 0) << p->log();

  // core/uru: the instrumental is the song minus the vocals (both 24-bit now:
  // within their rounding; the difference itself is not clamped before).
  const fs::path uru = stems_root() / "Artist/core/uru" / run_folders[2];
  const auto audio =
      separation_test::read_with_libsndfile({dir / "song44.wav", uru / "vocals.wav", uru / "instrumental.wav"});
  ASSERT_EQ(audio.size(), 3u);
  const auto& src = audio.at(dir / "song44.wav").samples;
  const auto& vocals = audio.at(uru / "vocals.wav").samples;
  const auto& instrumental = audio.at(uru / "instrumental.wav").samples;
  ASSERT_EQ(instrumental.size(), src.size());
  std::size_t compared = 0, wrong = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const double expected = double(src[i]) - vocals[i];
    if (std::abs(expected) > 0.99 || std::abs(vocals[i]) > 0.99) continue;
    ++compared;
    wrong += std::abs(expected - instrumental[i]) > 1e-5;
  }
  EXPECT_GT(compared, src.size() / 2);
  EXPECT_EQ(wrong, 0u);
}

// What a run decides before any engine runs: the request, the source, the
// song names, the tier, the engine override and its roles, the proteus
// runtime; which folders and master copies each case leaves (a refusal before
// the folders leaves none; a failure after them leaves the master copy, never
// a run folder).
TEST_F(TesselSeparateInvokeTest, RunCasesBeforeTheEngine) {
  write_file(dir / "in" / "song.wav", std::string("the song's bytes"));
  ASSERT_EQ(::mkfifo((dir / "in" / "pipe.wav").c_str(), 0600), 0);
  const std::string song = (dir / "in" / "song.wav").string();
  // A master copy made earlier stays as it is; so does anything else that
  // holds the master copy's name, and is never taken for the copy.
  write_file(masters_root() / "Kept" / "Song" / "song.wav", std::string("earlier copy"));
  write_file(masters_root() / "Same" / "Song" / "song.wav", std::string("the song's bytes"));
  fs::create_directories(masters_root() / "NameTaken" / "Song" / "song.wav");
  // Run folders of this minute and the next already taken (a run of the same
  // song and tier moments ago): the new run gets a folder of its own.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t : {now, now + 60}) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M", &local);
    write_file(stems_root() / "Taken" / "Song" / (std::string(stamp) + "--tessel-lite") / "vocals.wav",
               std::string("1"));
  }
  const std::string prefix = "invalid args `request` for command `tessel_separate`: ";
  // From the run folder "{stamp}--x" of artist "Tier" up to the temporary
  // folder (Song, Tier, Stems, Velmora, Documents, home, then the folder itself).
  std::string escaping_tier = "x/";
  for (int i = 0; i < 7; ++i) escaping_tier += "../";
  escaping_tier += "ESCAPED";
  struct Row {
    std::string name;
    Json request;
    std::string me;  // the body of "/id/me"
    std::string error;
    std::string artist;                                 // whose folders are looked at
    bool masters;                                       // masters folder with the master copy
    std::size_t run_folders;                            // run folders left (stems)
    std::string master_text{};                          // the content of "song.wav" when not the song's
    std::vector<std::string> master_files{"song.wav"};  // the masters folder; a "song-2.wav" holds the song
  };
  auto req = [&](const std::string& artist, const std::string& tier, Json extra = Json::object()) {
    Json r{{"filePath", song}, {"artist", artist}, {"songName", "Song"}, {"tier", tier}};
    r.update(extra);
    return r;
  };
  const std::vector<Row> rows = {
      {"missing source",
       {{"filePath", (dir / "nope.wav").string()}, {"artist", "Missing"}, {"songName", "S"}, {"tier", "lite"}},
       R"({"appRole":"admin"})",
       "Source file not found: " + (dir / "nope.wav").string(),
       "Missing",
       false,
       0},
      {"artist leaving the roots", req("../Escape", "lite"), R"({"appRole":"admin"})", "Invalid artist: ../Escape",
       "Escape", false, 0},
      {"song name from the root",
       {{"filePath", song}, {"artist", "Abs"}, {"songName", "/etc/x"}, {"tier", "lite"}},
       R"({"appRole":"admin"})",
       "Invalid song name: /etc/x",
       "Abs",
       false,
       0},
      // The tier is part of the run folder's name: an unknown one creates nothing.
      {"unknown tier with auto", req("Pro", "pro"), R"({"appRole":"admin"})", "Unknown Tessel tier: pro", "Pro", false,
       0},
      {"unknown tier with an override", req("ProOverride", "pro", {{"engineRuntime", "vavu"}}),
       R"({"appRole":"admin"})", "Unknown Tessel tier: pro", "ProOverride", false, 0},
      {"tier x", req("Tier", "x"), R"({"appRole":"admin"})", "Unknown Tessel tier: x", "Tier", false, 0},
      {"tier leading out of the roots, same minute", req("Tier", escaping_tier), R"({"appRole":"admin"})",
       "Unknown Tessel tier: " + escaping_tier, "Tier", false, 0},
      {"same minute, same song", req("Taken", "lite", {{"engineRuntime", "vavu"}}), R"({"appRole":"user"})",
       "Engine runtime override requires admin privileges. Current role: 'user'.", "Taken", true, 2},
      {"AUTO is an override", req("Caps", "lite", {{"engineRuntime", "AUTO"}}), R"({"appRole":"user"})",
       "Engine runtime override requires admin privileges. Current role: 'user'.", "Caps", true, 0},
      {"role not an object", req("R1", "lite", {{"engineRuntime", "vavu"}}), "[1]",
       "Engine runtime override requires admin privileges. Current role: 'none'.", "R1", true, 0},
      {"role missing", req("R2", "lite", {{"engineRuntime", "vavu"}}), "{}",
       "Engine runtime override requires admin privileges. Current role: 'none'.", "R2", true, 0},
      {"role null", req("R3", "lite", {{"engineRuntime", "vavu"}}), R"({"appRole":null})",
       "Engine runtime override requires admin privileges. Current role: 'none'.", "R3", true, 0},
      {"role a number", req("R4", "lite", {{"engineRuntime", "vavu"}}), R"({"appRole":5})",
       "Engine runtime override requires admin privileges. Current role: 'none'.", "R4", true, 0},
      {"role empty", req("R5", "lite", {{"engineRuntime", "vavu"}}), R"({"appRole":""})",
       "Engine runtime override requires admin privileges. Current role: 'none'.", "R5", true, 0},
      {"earlier master copy kept",
       req("Kept", "lite", {{"engineRuntime", "Auto"}}),
       R"({"appRole":"editor"})",
       "Engine runtime override requires admin privileges. Current role: 'editor'.",
       "Kept",
       true,
       0,
       "earlier copy",
       {"song-2.wav", "song.wav"}},
      {"an earlier copy of the same song is the copy", req("Same", "lite", {{"engineRuntime", "Auto"}}),
       R"({"appRole":"editor"})", "Engine runtime override requires admin privileges. Current role: 'editor'.", "Same",
       true, 0},
      {"a folder holding the master copy's name",
       req("NameTaken", "lite", {{"engineRuntime", "Auto"}}),
       R"({"appRole":"editor"})",
       "Engine runtime override requires admin privileges. Current role: 'editor'.",
       "NameTaken",
       true,
       0,
       "",
       {"song-2.wav", "song.wav"}},
      {"proteus runtime missing", req("NoRuntime", "core", {{"engineRuntime", "proteus"}}),
       R"({"appRole":"superadmin"})", "Proteus runtime is not ready. Please wait for setup to complete.", "NoRuntime",
       true, 0},
      {"no model for the key", req("NoModel", "lite", {{"engineRuntime", "quib-cloud"}}), R"({"appRole":"admin"})",
       "Model loading failed: No model for tessel/lite/quib-cloud", "NoModel", true, 0},
      {"missing field",
       {{"artist", "A"}, {"songName", "S"}, {"tier", "lite"}},
       R"({"appRole":"admin"})",
       prefix + "missing field `filePath`",
       "A",
       false,
       0},
      {"request not an object", "x", R"({"appRole":"admin"})",
       prefix + "invalid type: string \"x\", expected struct TesselSeparateRequest", "A", false, 0},
      {"chunk size out of range", req("Range", "lite", {{"chunkSize", -1}}), R"({"appRole":"admin"})",
       prefix + "invalid value: integer `-1`, expected u32", "Range", false, 0},
      // Sources that are no regular file and names no folder can bear are
      // refused before anything is created.
      {"folder as the source", req("Folder", "lite", {{"filePath", (dir / "in").string()}}), R"({"appRole":"admin"})",
       "Cannot open: not a regular file", "Folder", false, 0},
      {"device as the source", req("Device", "lite", {{"filePath", "/dev/zero"}}), R"({"appRole":"admin"})",
       "Cannot open: not a regular file", "Device", false, 0},
      {"FIFO as the source", req("Fifo", "lite", {{"filePath", (dir / "in" / "pipe.wav").string()}}),
       R"({"appRole":"admin"})", "Cannot open: not a regular file", "Fifo", false, 0},
      {"song name too long", req("Long", "lite", {{"songName", std::string(300, 's')}}), R"({"appRole":"admin"})",
       "Failed to create masters dir: File name too long", "Long", false, 0},
  };
  auto p = start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_me(row.me);
    if (row.name == "proteus runtime missing") fs::remove(dir / "data/ovri/ai/proteus/.proteus-deps/bin/python");
    auto out = separate(*p, row.request, row.name, std::chrono::seconds(60));
    EXPECT_EQ(out.reply.value("err", ""), row.error) << out.reply.dump();
    EXPECT_TRUE(out.reports.empty());
    const fs::path masters = masters_root() / row.artist / "Song";
    EXPECT_EQ(fs::exists(masters_root() / row.artist), row.masters);
    if (row.masters) {
      EXPECT_EQ(entries(masters), row.master_files);
      if (row.name.starts_with("a folder")) {
        EXPECT_TRUE(fs::is_directory(masters / "song.wav"));
      } else {
        EXPECT_EQ(read_text(masters / "song.wav"), row.master_text.empty() ? read_text(song) : row.master_text);
      }
      if (row.master_files.size() > 1) {
        EXPECT_EQ(read_text(masters / "song-2.wav"), read_text(song));
      }
    }
    EXPECT_EQ(entries(stems_root() / row.artist / "Song").size(), row.run_folders);
    EXPECT_EQ(fs::exists(stems_root() / row.artist), row.run_folders > 0);
  }
  // Nothing was made outside the roots.
  EXPECT_EQ(entries(dir / "home/Documents"), std::vector<std::string>{"Velmora"});
  EXPECT_FALSE(fs::exists(dir / "home/Documents/Escape"));
  EXPECT_FALSE(fs::exists(dir / "ESCAPED"));
  EXPECT_FALSE(fs::exists(stems_root() / "Tier"));
  EXPECT_FALSE(fs::exists(masters_root() / "Tier"));
  // The taken folders kept their files; the refused run's own folder ("-2") is gone.
  const auto taken = entries(stems_root() / "Taken" / "Song");
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& name : taken) {
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{8}_[0-9]{4}--tessel-lite"))) << name;
    EXPECT_EQ(entries(stems_root() / "Taken" / "Song" / name), std::vector<std::string>{"vocals.wav"});
    EXPECT_EQ(read_text(stems_root() / "Taken" / "Song" / name / "vocals.wav"), "1");
  }
  // No run is left unfinished.
  EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});

  // Signed out: no override without a token.
  p->call("sign_out", Json::object(), "signout");
  ASSERT_TRUE(p->reply_to("signout"));
  auto out = separate(*p, req("Out", "lite", {{"engineRuntime", "vavu"}}), "signed-out");
  EXPECT_EQ(out.reply.value("err", ""), "Authentication required for engine runtime override.");
  EXPECT_EQ(p->finish(), 0);
}

// A FIFO as the song: the run answers at once instead of waiting for a
// writer, creates nothing (no masters folder, no run folder), and the
// program ends with its input.
TEST_F(TesselSeparateInvokeTest, FifoSourceIsRefusedAndTheProgramEnds) {
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  const fs::path fifo = dir / "in" / "song.wav";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = start();
  auto out = separate(
      *p, {{"filePath", fifo.string()}, {"artist", "Fifo"}, {"songName", "Song"}, {"tier", "lite"}, {"runId", "fifo"}},
      "fifo", std::chrono::seconds(120));
  EXPECT_EQ(out.reply.value("err", ""), "Cannot open: not a regular file") << out.reply.dump();
  EXPECT_TRUE(out.reports.empty());
  EXPECT_EQ(p->log().find("Failed to copy master file"), std::string::npos) << p->log();
  EXPECT_FALSE(fs::exists(masters_root() / "Fifo"));
  EXPECT_FALSE(fs::exists(stems_root() / "Fifo"));
  EXPECT_EQ(p->finish(std::chrono::seconds(60)), 0) << p->log();
}

// Cancelling: a libtorch engine stops at its next chunk and the run ends as
// a clean cancel without an empty run folder; a script runs to its end and
// the run then ends cancelled.
TEST_F(TesselSeparateInvokeTest, Cancellation) {
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  serve_model("tessel-core-proteus", std::string(500000, 'c'));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "long.wav").string(), "synth", "30", "sine", "330", "sine",
       "440", "gain", "-6"});
  write_file(dir / "scenario.json", Json{{"wait_for", (dir / "release").string()}}.dump());
  auto p = start();
  auto events_since = [&](std::size_t from, const std::string& stage) {
    std::size_t n = 0;
    const auto lines = p->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      n += lines[i].value("event", "") == "stems-progress" && lines[i]["payload"]["stage"] == stage;
    }
    return n;
  };

  // A cancel while the model's download-token request hangs: the request
  // ends at once (the service still holds it) and no engine starts.
  {
    std::mutex gate;
    std::condition_variable changed;
    bool asked = false, open = false;
    api.on("POST", "/quib/models/download-token", [&](const net_support::Recorded&) {
      std::unique_lock lock(gate);
      asked = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
      return net_support::Answer{.body = Json{{"url", nginx->base_url() + "/tessel-lite.quib"}}.dump()};
    });
    const std::size_t from = p->lines().size();
    p->call("tessel_separate",
            {{"request",
              {{"filePath", (dir / "long.wav").string()},
               {"artist", "Artist"},
               {"songName", "Early"},
               {"tier", "lite"},
               {"runId", "run-0"}}}},
            "early");
    {
      std::unique_lock lock(gate);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    p->call("local_tessel_cancel", {{"runId", "run-0"}}, "cancel-0");
    ASSERT_TRUE(p->reply_to("cancel-0"));
    // Well before the service would let the request go (60 s).
    auto early = p->reply_to("early", std::chrono::seconds(30));
    {
      std::lock_guard lock(gate);
      open = true;
      changed.notify_all();
    }
    ASSERT_TRUE(early);
    EXPECT_EQ(early->dump(), R"({"err":"__TESSEL_CANCELLED__","id":"early"})");
    EXPECT_EQ(events_since(from, "cancelling"), 1u);
    EXPECT_EQ(events_since(from, "engine_selected"), 0u);
    EXPECT_EQ(entries(stems_root() / "Artist" / "Early"), std::vector<std::string>{});
    api.on("POST", "/quib/models/download-token", [this](const net_support::Recorded&) {
      return net_support::Answer{.body = Json{{"url", nginx->base_url() + "/tessel-lite.quib"}}.dump()};
    });
  }

  // Tessel Lite on a 30-second song: cancelled once its first chunk is done.
  ASSERT_TRUE(start_long_run(*p, "Long", "run-1", "lite")) << p->log();
  std::size_t mark = p->lines().size();
  p->call("local_tessel_cancel", {{"runId", ""}}, "cancel-empty");  // an empty id reaches no run
  p->call("local_tessel_cancel", {{"runId", "run-1"}}, "cancel-1");
  auto cancelled = p->reply_to("lite");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), R"({"err":"__TESSEL_CANCELLED__","id":"lite"})");
  EXPECT_EQ(p->reply_to("cancel-1")->dump(), R"({"ok":null,"id":"cancel-1"})");
  EXPECT_EQ(p->reply_to("cancel-empty")->dump(), R"({"ok":null,"id":"cancel-empty"})");
  EXPECT_EQ(events_since(mark, "cancelling"), 1u);
  EXPECT_EQ(events_since(mark, "saving_stems"), 0u);
  EXPECT_EQ(entries(stems_root() / "Artist" / "Long"), std::vector<std::string>{});  // run folder removed
  EXPECT_EQ(read_text(masters_root() / "Artist/Long/long.wav"), read_text(dir / "long.wav"));
  // The run's flag is gone from the registry: a later cancel finds nothing.
  mark = p->lines().size();
  p->call("local_tessel_cancel", {{"runId", "run-1"}}, "cancel-again");
  EXPECT_EQ(p->reply_to("cancel-again")->dump(), R"({"ok":null,"id":"cancel-again"})");
  EXPECT_EQ(events_since(mark, "cancelling"), 0u);

  // Tessel Core through the script: the cancel is acknowledged, the script
  // (which does not look at it) runs to its end, and the run ends cancelled
  // without an index row.
  mark = p->lines().size();
  p->call("tessel_separate",
          {{"request",
            {{"filePath", (dir / "long.wav").string()},
             {"artist", "Artist"},
             {"songName", "Script"},
             {"tier", "core"},
             {"engineRuntime", "proteus"},
             {"runId", "run-2"}}}},
          "core");
  ASSERT_TRUE(p->wait_for(
      [](const Json& l) {
        return l.value("event", "") == "stems-progress" && l["payload"]["stage"] == "engine_selected";
      },
      std::chrono::seconds(120), mark));
  p->call("local_tessel_cancel", {{"runId", "run-2"}}, "cancel-2");
  ASSERT_TRUE(p->reply_to("cancel-2"));
  EXPECT_EQ(events_since(mark, "cancelling"), 1u);
  write_file(dir / "release", std::string("go"));
  auto finished = p->reply_to("core");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->dump(), R"({"err":"__TESSEL_CANCELLED__","id":"core"})");
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM velmora_stems_index WHERE song_name = 'Script';"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(p->finish(), 0);
}

// A run whose process is killed in the middle (SIGKILL) leaves its run folder
// marked unfinished; the next start clears it, keeps the whole master copy,
// and the next run of the song gets the folder's plain name again.
TEST_F(TesselSeparateInvokeTest, AKilledRunIsClearedAtTheNextStart) {
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "long.wav").string(), "synth", "30", "sine", "330", "sine",
       "440", "gain", "-6"});
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "short.wav").string(), "synth", "1", "sine", "330"});
  const fs::path song_dir = stems_root() / "Artist" / "Killed";
  std::string killed_folder;
  {
    auto p = start();
    ASSERT_TRUE(start_long_run(*p, "Killed", "run-k", "killed")) << p->log();
    ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
    EXPECT_EQ(p->finish(), -1);
    // What the dead run left: its folder, marked, and its journal entry.
    const auto left = entries(song_dir);
    ASSERT_EQ(left.size(), 1u);
    killed_folder = left[0];
    const auto inside = entries(song_dir / killed_folder);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside[0].starts_with(".velmora-unfinished-")) << inside[0];
    EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs").size(), 1u);
  }
  auto p = start();  // opens the store: the dead run is cleared
  EXPECT_FALSE(fs::exists(song_dir));
  EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});
  EXPECT_EQ(read_text(masters_root() / "Artist/Killed/long.wav"), read_text(dir / "long.wav"));
  EXPECT_NE(p->log().find("Unfinished separation run cleared"), std::string::npos) << p->log();

  auto out = separate(
      *p, {{"filePath", (dir / "short.wav").string()}, {"artist", "Artist"}, {"songName", "Killed"}, {"tier", "lite"}},
      "again");
  ASSERT_TRUE(out.reply.contains("ok")) << out.reply.dump() << p->log();
  const std::string again = out.reply["ok"]["runFolder"];
  EXPECT_TRUE(std::regex_match(again, std::regex("[0-9]{8}_[0-9]{4}--tessel-lite"))) << again;
  EXPECT_EQ(entries(song_dir), std::vector<std::string>{again});
  EXPECT_EQ(entries(song_dir / again), (std::vector<std::string>{"instrumental.wav", "vocals.wav"}));
  EXPECT_EQ(index_rows("SELECT run_folder FROM velmora_stems_index WHERE song_name = 'Killed';"),
            std::vector<std::string>{again});
  EXPECT_EQ(p->finish(), 0) << p->log();
}

// The drive fills up while the stems are written: the run fails with the
// system's text, is not indexed, and leaves its master copy but no stem file
// and no run folder (the drive is a small tmpfs in a private mount namespace).
TEST_F(TesselSeparateInvokeTest, ADriveThatFillsUpLeavesNoStems) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  // Two seconds of 16-bit stereo (353 KB) fit; a 32-bit float stem (706 KB) does not.
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "song.wav").string(), "synth", "2", "sine", "330", "sine",
       "440", "gain", "-6"});
  const fs::path documents = dir / "home/Documents";
  fs::create_directories(documents);
  std::string requests;
  for (const Json& line :
       {Json{{"cmd", "init_shelter"}, {"args", Json::object()}},
        Json{{"cmd", "exchange_auth_code"}, {"args", {{"code", "c0de"}}}},
        Json{
            {"cmd", "tessel_separate"},
            {"args",
             {{"request",
               {{"filePath", (dir / "song.wav").string()}, {"artist", "A"}, {"songName", "S"}, {"tier", "lite"}}}}}}}) {
    requests += line.dump() + "\n";
  }
  write_file(dir / "requests.jsonl", requests);
  auto environment = env();
  for (const char* name :
       {"HOME=home", "XDG_DATA_HOME=data", "XDG_STATE_HOME=state", "XDG_RUNTIME_DIR=run", "XDG_CONFIG_HOME=config"}) {
    const std::string entry(name);
    const auto eq = entry.find('=');
    environment.push_back(entry.substr(0, eq + 1) + (dir / entry.substr(eq + 1)).string());
  }
  environment.push_back("NO_COLOR=1");
  auto r = test_support::run(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=800k velmora-full \"$1\" && \"$2\" <\"$3\" && echo '--- drive' && cd \"$1\" && "
       "find . -mindepth 1 | sort",
       "sh", documents.string(), (test_support::binary_dir() / "bin" / "velmora-invoke").string(),
       (dir / "requests.jsonl").string()},
      {.env = environment, .working_dir = work, .timeout_seconds = 300});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto marker = r.out.find("--- drive\n");
  ASSERT_NE(marker, std::string::npos) << r.out;
  std::vector<Json> replies;
  std::istringstream lines(r.out.substr(0, marker));
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (!j.contains("event")) replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  EXPECT_TRUE(replies[1].contains("ok")) << replies[1].dump();
  EXPECT_EQ(replies[2].dump(), R"({"err":"Sample write: No space left on device"})") << r.err;
  EXPECT_EQ(r.out.substr(marker + 10),
            "./Velmora\n./Velmora/Masters\n./Velmora/Masters/A\n./Velmora/Masters/A/S\n"
            "./Velmora/Masters/A/S/song.wav\n./Velmora/Stems\n");
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM velmora_stems_index;"), std::vector<std::string>{"0"});
  EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});
}

// A song that no decoder reads leaves no master copy (and no run folder);
// the run fails with the decoder's text.
TEST_F(TesselSeparateInvokeTest, AnUndecodableSongLeavesNoMasterCopy) {
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  write_file(dir / "in" / "notes.wav", std::string("these are notes, not a song\n"));
  // A WAV header whose format chunk claims 4 GB.
  std::string claims;
  auto u32 = [&claims](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) claims.push_back(static_cast<char>(v >> (8 * i)));
  };
  claims += "RIFF";
  u32(36 + 8);
  claims += "WAVEfmt ";
  u32(0xFFFFFFF0);
  claims += std::string("\x01\x00\x02\x00", 4);
  u32(44100);
  u32(44100 * 4);
  claims += std::string("\x04\x00\x10\x00", 4);
  claims += "data";
  u32(8);
  claims += std::string(8, '\x01');
  write_file(dir / "in" / "claims.wav", claims);
  auto p = start();
  for (const char* name : {"notes.wav", "claims.wav"}) {
    SCOPED_TRACE(name);
    const std::string artist = std::string("Undecodable-") + name;
    auto out = separate(
        *p, {{"filePath", (dir / "in" / name).string()}, {"artist", artist}, {"songName", "Song"}, {"tier", "lite"}},
        name);
    EXPECT_TRUE(out.reply.value("err", "").starts_with("Probe failed: ")) << out.reply.dump();
    // The run made the masters folder and the copy, and took both away again.
    EXPECT_FALSE(fs::exists(masters_root() / artist)) << p->log();
    EXPECT_FALSE(fs::exists(stems_root() / artist));
  }
  EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});
  EXPECT_EQ(entries(masters_root()), std::vector<std::string>{});
  const std::string log = p->log();
  for (const char* name : {"notes.wav", "claims.wav"}) {
    EXPECT_NE(log.find("Master file copied to VelStore"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Master copy removed: the song could not be decoded file={}",
                                   (masters_root() / (std::string("Undecodable-") + name) / "Song" / name).string())),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(p->finish(), 0) << p->log();
}

// A file the user put into the folder of a killed run stays, with the folder
// and its marker: the next start clears only what the run wrote.
TEST_F(TesselSeparateInvokeTest, AUsersFileKeepsAKilledRunsFolder) {
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "long.wav").string(), "synth", "30", "sine", "330", "sine",
       "440", "gain", "-6"});
  const fs::path song_dir = stems_root() / "Artist" / "Mine";
  {
    auto p = start();
    ASSERT_TRUE(start_long_run(*p, "Mine", "run-m", "mine")) << p->log();
    ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
    EXPECT_EQ(p->finish(), -1);
  }
  const auto left = entries(song_dir);
  ASSERT_EQ(left.size(), 1u);
  const fs::path folder = song_dir / left[0];
  const auto marked = entries(folder);
  ASSERT_EQ(marked.size(), 1u);
  fs::copy_file(dir / "long.wav", folder / "mytake.wav");

  auto p = start();  // opens the store
  EXPECT_EQ(entries(folder), (std::vector<std::string>{marked[0], "mytake.wav"}));
  EXPECT_EQ(read_text(folder / "mytake.wav"), read_text(dir / "long.wav"));
  EXPECT_EQ(entries(dir / "data/velmora/unfinished-runs"), std::vector<std::string>{});
  EXPECT_NE(p->log().find("Unfinished separation run kept: its folder holds files that are not the run's folder=" +
                          folder.string()),
            std::string::npos)
      << p->log();
  EXPECT_EQ(p->finish(), 0) << p->log();
}

// The drive turns read-only while the stems are being made: the run fails
// with the system's text and keeps its entry, as its folder cannot be
// cleared; once the drive can be written again, the next start clears it.
// (The documents folder is bound onto itself in a private mount namespace of
// the program and made read-only there.)
TEST_F(TesselSeparateInvokeTest, ARunThatCannotClearItsFolderKeepsItsEntry) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  ASSERT_TRUE(test_support::have_program("nsenter"));
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "long.wav").string(), "synth", "30", "sine", "330", "sine",
       "440", "gain", "-6"});
  const fs::path documents = dir / "home/Documents";
  fs::create_directories(documents);
  const fs::path song_dir = stems_root() / "Artist" / "ReadOnly";
  const fs::path journal = dir / "data/velmora/unfinished-runs";
  {
    auto p = start({"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$1\" \"$1\" && exec \"$2\"", "sh", documents.string()});
    ASSERT_TRUE(start_long_run(*p, "ReadOnly", "run-ro", "ro")) << p->log();
    auto ro = test_support::run(
        {"nsenter", "-t", std::to_string(p->pid()), "-m", "mount", "-o", "remount,bind,ro", documents.string()});
    ASSERT_EQ(ro.exit_code, 0) << ro.err;
    auto failed = p->reply_to("ro", std::chrono::seconds(240));
    ASSERT_TRUE(failed) << p->log();
    EXPECT_EQ(failed->dump(), R"({"err":"WAV write failed: Read-only file system","id":"ro"})");
    EXPECT_NE(p->log().find("Unfinished separation run left for later: its folders cannot be cleared now"),
              std::string::npos)
        << p->log();
    EXPECT_EQ(p->finish(), 0) << p->log();
  }
  // Its folder and marker are there, and so is its entry.
  const auto left = entries(song_dir);
  ASSERT_EQ(left.size(), 1u);
  const auto marked = entries(song_dir / left[0]);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_TRUE(marked[0].starts_with(".velmora-unfinished-")) << marked[0];
  EXPECT_EQ(entries(journal), std::vector<std::string>{marked[0].substr(20) + ".run"});

  auto p = start();  // the drive is writable here
  EXPECT_FALSE(fs::exists(song_dir));
  EXPECT_EQ(entries(journal), std::vector<std::string>{});
  EXPECT_EQ(read_text(masters_root() / "Artist/ReadOnly/long.wav"), read_text(dir / "long.wav"));
  EXPECT_EQ(p->finish(), 0) << p->log();
}

// A drive that stops answering while a run works on it: paused during the
// separation, or held in a stem write. The run answers with the drive's text
// by the drive deadline while other commands still answer, and once the
// drive lets it go (the held write completes) the run is cleared, not
// indexed; its master copy stays.
TEST_F(TesselSeparateInvokeTest, ADriveThatStopsAnsweringEndsTheRunWithItsText) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "long.wav").string(), "synth", "30", "sine", "330", "sine",
       "440", "gain", "-6"});
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "short.wav").string(), "synth", "2", "sine", "330"});
  struct Row {
    const char* name;
    const char* song;    // also the song's name
    std::string freeze;  // empty: paused with SIGSTOP after the first chunk
    int resume;          // the signal that lets the drive go
  };
  const Row rows[] = {
      {"paused during the separation", "long", "", SIGCONT},
      {"held in a stem write", "short", "vocals.wav", SIGUSR1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The program goes after the drive: whatever a failure leaves held in it is let go first.
    std::unique_ptr<test_support::InvokeProcess> p;
    FuseDrive drive(dir.path(), row.freeze);
    const std::string song_file = std::string(row.song) + ".wav";
    p = start_run_on(drive, "0.5", song_file, row.song);
    if (row.freeze.empty()) {
      ASSERT_TRUE(p->wait_for([](const Json& l) {
        return l.value("event", "") == "stems-progress" &&
               std::regex_match(l["payload"]["stage"].get<std::string>(), std::regex("chunk_1_of_[0-9]+"));
      })) << p->log();
      drive.signal(SIGSTOP);
    } else {
      ASSERT_TRUE(drive.frozen()) << p->log();
    }
    const auto stopped = std::chrono::steady_clock::now();
    p->call("get_app_manifest", Json::object(), "other");
    auto other = p->reply_to("other", std::chrono::seconds(60));
    ASSERT_TRUE(other && other->contains("ok")) << p->log();
    auto reply = p->reply_to("run", std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(reply) << "no answer while the drive is stopped\n" << p->log();
    EXPECT_EQ(reply->dump(), R"({"err":"Drive path did not respond within 0.5 s","id":"run"})");
    std::cout << "[ measured ] " << row.name << ": answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the drive stopped (deadline 500 ms)\n";

    // The drive lets the run go: it clears what it made, and gets no row.
    drive.signal(row.resume);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!entries(dir / "data/velmora/unfinished-runs").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expect_cleared(drive, row.song, song_file);
    EXPECT_EQ(p->finish(), 0) << p->log();
  }
}

// A cancel after the engine's last chunk is honoured up to the index row:
// the run held in its stem write, or in the conversion after it, by a drive
// that answers again well within its deadline, acknowledges the cancel, ends
// cancelled when the drive goes on, and is cleared, not indexed.
TEST_F(TesselSeparateInvokeTest, ACancelBeforeTheIndexRowIsHonoured) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  serve_model("tessel-lite",
              separation_run_test::random_safetensors(separation_run_test::tessel_lite_tensors(4, 4, 32), 1,
                                                      separation_run_test::shipped_keymap("tessel_lite")));
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", (dir / "short.wav").string(), "synth", "2", "sine", "330"});
  struct Row {
    const char* name;
    const char* song;
    std::string freeze;
  };
  const Row rows[] = {
      {"in the stem write", "Written", "vocals.wav"},
      {"in the conversion", "Converted", "-.dozozuva_vocals.wav"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<test_support::InvokeProcess> p;  // goes after the drive, as above
    FuseDrive drive(dir.path(), row.freeze);
    p = start_run_on(drive, "60", "short.wav", row.song);
    ASSERT_TRUE(drive.frozen()) << p->log();
    const std::size_t mark = p->lines().size();
    p->call("local_tessel_cancel", {{"runId", "run"}}, "cancel");
    EXPECT_EQ(p->reply_to("cancel")->dump(), R"({"ok":null,"id":"cancel"})");
    ASSERT_TRUE(p->wait_for(
        [](const Json& l) { return l.value("event", "") == "stems-progress" && l["payload"]["stage"] == "cancelling"; },
        std::chrono::seconds(60), mark))
        << "the cancel was not acknowledged";
    drive.signal(SIGUSR1);
    auto reply = p->reply_to("run", std::chrono::seconds(120));
    ASSERT_TRUE(reply) << p->log();
    EXPECT_EQ(reply->dump(), R"({"err":"__TESSEL_CANCELLED__","id":"run"})");
    expect_cleared(drive, row.song, "short.wav");
    EXPECT_EQ(p->finish(), 0) << p->log();
  }
}

}  // namespace
