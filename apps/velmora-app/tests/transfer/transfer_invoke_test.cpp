// The transfer commands through the real velmora-invoke, with a temporary
// home and working folder: the envelopes, the events on the way, the
// interpreter fallback, and the names that must never become paths.

#include <gtest/gtest.h>

#include "test_support/invoke.h"
#include "transfer_tree.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::write_file;
using transfer_test::TransferTree;
using transfer_test::tree_of;

// The newline ends one request, so several can be joined into the input of a single run. dump()
// keeps the JSON on one line and escapes control characters, which is why a model name holding a
// NUL byte can still be sent.
std::string request(std::string_view cmd, const Json& args) {
  return Json({{"cmd", cmd}, {"args", args}}).dump() + "\n";
}

// The outer "ok" means the command was carried out. Whether the transfer or listing worked is told
// by "success" inside it.
Json ok(const Json& data) { return {{"ok", {{"success", true}, {"data", data}, {"error", nullptr}}}}; }
// A failed transfer is still "ok" on the outside; "err" is the answer when the arguments cannot be
// decoded, as the last request of this file shows.
Json failed(const std::string& error) { return {{"ok", {{"success", false}, {"data", nullptr}, {"error", error}}}}; }

TEST(TransferInvokeTest, ListsAndTheOutputFolder) {
  TransferTree tree;
  fs::remove_all(tree.models());  // no candidate: the lists are empty
  std::string input;
  // The order here fixes the reply indexes below: RAVE is 0, RVC 1, DDSP 2 and the output folder
  // 3.
  for (const char* cmd : {"list_rave_models", "list_rvc_models", "list_ddsp_models", "get_mimik_output_dir"}) {
    input += request(cmd, Json::object());
  }
  auto session = test_support::invoke_program(input, tree.root(), {}, tree.work());
  // An assertion that stops the test, because the indexing below needs all four lines.
  ASSERT_EQ(session.lines.size(), 4u) << session.log;
  EXPECT_EQ(session.lines[0], ok(Json::array()));
  EXPECT_EQ(session.lines[1], ok(Json::array()));
  EXPECT_EQ(session.lines[2], ok(Json::array()));
  // This command answers with the bare path under "ok", without the success/data/error object, so
  // ok() cannot build the expected value.
  EXPECT_EQ(session.lines[3], Json({{"ok", (tree.root() / "home/Documents/Velmora/poc-outputs/mimik").string()}}));
  // Asking for the folder must not create it, nor its parents.
  EXPECT_FALSE(fs::exists(tree.root() / "home/Documents/Velmora"));

  // Empty files are enough, since the lists are checked by file name alone.
  write_file(tree.models() / "rave/torchscript/drums.ts", "");
  write_file(tree.models() / "rvc/onnx/my_bass.onnx", "");
  write_file(tree.models() / "ddsp/torchscript/alto_sax.pth", "");
  session = test_support::invoke_program(input, tree.root(), {}, tree.work());
  ASSERT_EQ(session.lines.size(), 4u) << session.log;
  EXPECT_EQ(session.lines[0]["ok"]["data"][0]["name"], "drums");
  // The display name turns the underscore of "my_bass" into a space.
  EXPECT_EQ(session.lines[1]["ok"]["data"][0]["displayName"], "my bass");
  // The DDSP list names the instrument instead: "alto_sax" is shown as "Saxophone", not as "alto
  // sax".
  EXPECT_EQ(session.lines[2]["ok"]["data"][0]["displayName"], "Saxophone");
}

TEST(TransferInvokeTest, RvcEventsThenTheReply) {
  TransferTree tree;
  tree.add_tools(tree.tools(true));  // the development tree's tools
  write_file(tree.models() / "rvc/onnx/violin.onnx", "");
  // The feature model has to lie beside the voice model, or the transfer ends before the script
  // starts.
  write_file(tree.models() / "rvc/onnx/hubert_base_our.onnx", "");
  // Two of the three lines have the progress form; "noise" must produce no event.
  tree.scenario(tree.tools(true), "rvc_inference.py",
                {{"stdout", {"PROGRESS:5:Loading", "noise", "PROGRESS:90:Writing"}}});
  const fs::path source = tree.source("take.wav");
  std::string input = request("local_rvc_transfer", {{"sourcePath", source.string()}, {"modelName", "violin"}});
  auto session = test_support::invoke_program(input, tree.root(), {}, tree.work());
  // Two events and then the reply make three lines. The reply comes last, so a reader can stop at
  // it.
  ASSERT_EQ(session.lines.size(), 3u) << session.log;
  EXPECT_EQ(session.lines[0], Json({{"event", "stems-progress"}, {"payload", {{"stage", "Loading"}, {"percent", 5}}}}));
  EXPECT_EQ(session.lines[1],
            Json({{"event", "stems-progress"}, {"payload", {{"stage", "Writing"}, {"percent", 90}}}}));
  const Json& reply = session.lines[2]["ok"];
  EXPECT_EQ(reply["success"], true) << reply;
  // The rest of the name holds the time of the call, which this test cannot fix, so only the part
  // before it is compared.
  EXPECT_TRUE(reply["data"]["outputPath"].get<std::string>().starts_with(
      (tree.root() / "home/Documents/Velmora/poc-outputs/mimik/take/rvc_violin_").string()));
  EXPECT_NE(session.log.find("RVC progress"), std::string::npos);

  // The new scenario prints no progress, so the same request now gives the reply alone.
  tree.scenario(tree.tools(true), "rvc_inference.py",
                {{"stderr", {"Traceback (most recent call last):", "OSError"}}, {"exit", 1}});
  session = test_support::invoke_program(input, tree.root(), {}, tree.work());
  ASSERT_EQ(session.lines.size(), 1u) << session.log;
  EXPECT_EQ(session.lines[0], failed("RVC failed: Traceback (most recent call last):\nOSError\n"));
}

TEST(TransferInvokeTest, DdspFallsBackToPython3OnThePath) {
  TransferTree tree;
  // Without a virtual environment the transfer has to look for python3 on the PATH.
  tree.add_tools(tree.tools(), /*venv=*/false);
  const fs::path bin = tree.root() / "bin";
  fs::create_directories(bin);
  // The folder holds this one link and is the whole PATH of the run, so no other interpreter can
  // be found through it.
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  const fs::path source = tree.source("take.wav");
  const std::string input = request("local_ddsp_transfer", {{"sourcePath", source.string()}, {"modelName", "Flute"}});

  auto session = test_support::invoke_program(input, tree.root(), {"PATH=" + bin.string()}, tree.work());
  ASSERT_EQ(session.lines.size(), 1u) << session.log;
  EXPECT_EQ(session.lines[0]["ok"]["success"], true) << session.lines[0];
  const auto records = tree.records(tree.tools(), "ddsp_google_inference.py");
  ASSERT_EQ(records.size(), 1u);
  // Index 0 is the script, 1 to 4 are --input and --output with their values, 5 is --instrument
  // and 6 its value. "Flute" reaches the script in lower case.
  EXPECT_EQ(records[0]["argv"][6], "flute");

  // With nothing on the PATH the child cannot start. The message then reads "Failed to run" with
  // the system's error text, unlike the "failed:" of a script that ran and ended badly.
  const fs::path empty = tree.root() / "empty";
  fs::create_directories(empty);
  session = test_support::invoke_program(input, tree.root(), {"PATH=" + empty.string()}, tree.work());
  ASSERT_EQ(session.lines.size(), 1u) << session.log;
  EXPECT_EQ(session.lines[0], failed("Failed to run Google DDSP: No such file or directory"));
}

TEST(TransferInvokeTest, NamesThatWouldLeaveTheirFolderAreRefused) {
  TransferTree tree;
  tree.add_tools(tree.tools());
  write_file(tree.models() / "rvc/onnx/hubert_base_our.onnx", "");
  // Files a traversal would reach: each exists, so only the name check stops it.
  write_file(tree.models() / "rave/evil.ts", "");
  write_file(tree.models() / "rvc/evil.onnx", "");
  const fs::path source = tree.source("take.wav");
  const fs::path dots = tree.source("...");  // its name without extension is ".."
  const std::string models = tree.models().string();
  const std::string onnx = (tree.models() / "rvc/onnx").string();
  struct Row {
    std::string cmd;
    Json args;
    std::string error;
  };
  std::vector<Row> rows;
  // The last name needs its length of 3: built from the literal alone, the string would end at the
  // NUL and be just "a".
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../evil"),
                                  std::string("a/b"), std::string("a\0b", 3)}) {
    // Each of the six names goes to three commands, which gives 18 rows; the three rows after the
    // loop make 21.
    rows.push_back({"local_mimik_transfer",
                    {{"sourcePath", source.string()}, {"modelName", name}},
                    "Model not found: " + name + ". Available models in: " + models});
    // The refusal reads like that of a missing model. For "../evil" the path in the message does
    // lead to an existing file, so a plain existence test would have accepted it.
    rows.push_back({"local_rvc_transfer",
                    {{"sourcePath", source.string()}, {"modelName", name}},
                    "RVC model not found: " + onnx + "/" + name + ".onnx"});
    rows.push_back(
        {"local_ddsp_transfer", {{"sourcePath", source.string()}, {"modelName", name}}, "Invalid model name: " + name});
  }
  // The output folder takes the source's name without extension, here "..", which would lead out
  // of the mimik folder. The file exists but is reported as not found. No violin.onnx was made, so
  // the source is refused before a missing voice model is reported.
  rows.push_back({"local_rvc_transfer",
                  {{"sourcePath", dots.string()}, {"modelName", "violin"}},
                  "Source file not found: " + dots.string()});
  rows.push_back({"local_ddsp_transfer",
                  {{"sourcePath", dots.string()}, {"modelName", "Flute"}},
                  "Source file not found: " + dots.string()});
  // The pipeline is also text from the caller, and only known names may pass.
  rows.push_back({"local_ddsp_transfer",
                  {{"sourcePath", source.string()}, {"modelName", "Flute"}, {"pipeline", "../../../evil"}},
                  "Unknown pipeline: ../../../evil"});
  std::string input;
  for (const auto& row : rows) input += request(row.cmd, row.args);
  // Kept out of the rows because a string in place of the preSteps object fails while the
  // arguments are decoded, and that reply has an "err" that failed() cannot express.
  input +=
      request("local_ddsp_transfer", {{"sourcePath", source.string()}, {"modelName", "Flute"}, {"preSteps", "all"}});

  auto session = test_support::invoke_program(input, tree.root(), {}, tree.work());
  // 21 rows and the malformed request give 22 lines; with fewer, the loop would index past the
  // end.
  ASSERT_EQ(session.lines.size(), rows.size() + 1) << session.log;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].cmd + " " + rows[i].args.dump());
    EXPECT_EQ(session.lines[i], failed(rows[i].error));
  }
  EXPECT_TRUE(session.lines.back()["err"].get<std::string>().starts_with(
      "invalid args `preSteps` for command `local_ddsp_transfer`: invalid type: string \"all\", expected struct "
      "PreSteps"))
      << session.lines.back();
  // Nothing was made anywhere, and no script ran.
  EXPECT_EQ(tree_of(tree.root() / "home"), std::vector<std::string>{});
  // A script that runs leaves a record, so an empty list shows that it was not started.
  EXPECT_TRUE(tree.records(tree.tools(), "rvc_inference.py").empty());
  EXPECT_TRUE(tree.records(tree.tools(), "ddsp_google_inference.py").empty());
}

}  // namespace
