// Commands whose paths reach a dead mount, through the headless program run
// in a private mount namespace of its own (unshare -m, root; CI runs as
// root): a FUSE file system that never answers is mounted over the documents
// folder, where the store's default drive and the tools' output folders lie.
// Every command answers within the drive deadline with the drive's text,
// whether the song itself lies on the mount or only the folders its run
// would write to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "common/json.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;
namespace fs = std::filesystem;

const fs::path kHungFuse = test_support::binary_dir() / "bin" / "tests" / "hung_fuse";
constexpr auto kReplyDeadline = std::chrono::seconds(120);

class HungMountInvoke : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"VELMORA_KEYCHAIN=file:" + (dir_ / "keys" / "kc").string(), "VELMORA_AUDIO_OUTPUT=null"};
  }

  // A call with an id and its reply, waited for.
  Json ask(test_support::InvokeProcess& program, const std::string& cmd, const Json& args, const std::string& id) {
    program.call(cmd, args, id);
    auto reply = program.reply_to(id, kReplyDeadline);
    EXPECT_TRUE(reply) << id << ": no answer in time\n" << program.log();
    return reply.value_or(Json());
  }

  // The FUSE server goes on every road: the calls still held by it then end.
  void TearDown() override { stop_server(); }

  // Ends the FUSE server the launcher started (by its recorded pid).
  void stop_server() {
    std::ifstream in(dir_ / "fuse.pid");
    int pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  test_support::TempDir dir_;
};

TEST_F(HungMountInvoke, CommandsAnswerWithTheDriveDeadline) {
  ASSERT_EQ(test_support::no_mount_namespace_reason(), "");
  ASSERT_TRUE(fs::exists(kHungFuse)) << kHungFuse;
  const fs::path documents = dir_ / "home" / "Documents";
  const fs::path song = dir_ / "in" / "song.wav";
  fs::create_directories(song.parent_path());
  auto made = test_support::run(
      {"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", song.string(), "synth", "0.1", "sine", "440"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // A first session on healthy disks: the store and its default drive in
  // the documents folder.
  {
    test_support::InvokeProcess first(dir_.path(), env());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(ask(first, "init_shelter", Json::object(), "open").contains("ok"));
    const Json drives = ask(first, "list_velstores", Json::object(), "drives");
    ASSERT_EQ(drives["ok"].size(), 1u) << drives.dump();
    EXPECT_EQ(drives["ok"][0]["path"], (documents / "Velmora").string());
    EXPECT_EQ(drives["ok"][0]["isDefault"], true);
    EXPECT_EQ(first.finish(), 0) << first.log();
  }

  // The next session finds the documents folder on a mount that never answers.
  test_support::InvokeProcess program(
      dir_.path(), env(), std::nullopt,
      test_support::fuse_launcher({kHungFuse.string(), documents.string()}, dir_ / "fuse.pid"));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(ask(program, "init_shelter", Json::object(), "open").contains("ok")) << program.log();
  ASSERT_TRUE(ask(program, "set_setting", {{"key", "storage.drive_deadline_secs"}, {"value", "0.5"}}, "deadline")
                  .contains("ok"));

  const std::string late = "Drive path did not respond within 0.5 s";
  const Json late_envelope = {{"success", false}, {"data", nullptr}, {"error", late}};
  const std::string on_mount = (documents / "song.wav").string();
  const auto separate = [](const std::string& path) {
    return Json{{"request", {{"filePath", path}, {"artist", "A"}, {"songName", "S"}, {"tier", "lite"}}}};
  };
  struct Row {
    std::string name;  // also the call's id
    std::string cmd;
    Json args;
    Json reply;  // the whole reply line but its id
  };
  const std::vector<Row> rows = {
      {"player, song on the mount", "player_load_tracks", {{"paths", {song.string(), on_mount}}}, {{"err", late}}},
      {"separation, song on the mount", "tessel_separate", separate(on_mount), {{"err", late}}},
      {"separation, default drive on the mount", "tessel_separate", separate(song.string()), {{"err", late}}},
      {"demucs, song on the mount", "local_split_stems", {{"sourcePath", on_mount}}, {{"ok", late_envelope}}},
      {"demucs, tool folder on the mount",
       "local_split_stems",
       {{"sourcePath", song.string()}},
       {{"ok", late_envelope}}},
      {"ensemble, song on the mount", "local_ensemble_split", {{"sourcePath", on_mount}}, {{"ok", late_envelope}}},
      {"mimik, song on the mount",
       "local_mimik_transfer",
       {{"sourcePath", on_mount}, {"modelName", "violin"}},
       {{"ok", late_envelope}}},
      {"mimik, tool folder on the mount",
       "local_mimik_transfer",
       {{"sourcePath", song.string()}, {"modelName", "violin"}},
       {{"ok", late_envelope}}},
      {"rvc, song on the mount",
       "local_rvc_transfer",
       {{"sourcePath", on_mount}, {"modelName", "voice"}},
       {{"ok", late_envelope}}},
      {"stems tool folder", "list_output_dir", {{"toolName", "stems"}}, {{"ok", late_envelope}}},
      {"a run folder of the drive",
       "list_output_dir",
       {{"toolName", "stems"}, {"dirPath", (documents / "Velmora" / "Stems").string()}},
       {{"ok", late_envelope}}},
      {"mimik tool folder", "list_output_dir", {{"toolName", "mimik"}}, {{"ok", late_envelope}}},
  };
  // All at once: a command held by the mount must not hold the others.
  for (const auto& row : rows) program.call(row.cmd, row.args, row.name);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = program.reply_to(row.name, kReplyDeadline);
    ASSERT_TRUE(reply) << "no answer in time\n" << program.log();
    reply->erase("id");
    EXPECT_EQ(*reply, row.reply) << reply->dump();
  }
  stop_server();
  EXPECT_EQ(program.finish(), 0) << program.log();
}

}  // namespace
