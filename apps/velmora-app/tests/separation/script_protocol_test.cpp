// The script protocol: stream readers over canned streams, runtime options,
// result records, lookups over a temporary tree, the marlwind engine table,
// and the child-process runner's own roads (exit statuses, a reader that
// fails, a wait that fails).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "test_support/temp_dir.h"
#include "tools/marlwind/marlwind.h"
#include "tools/script/lookups.h"
#include "tools/script/runtime_options.h"
#include "tools/script/script_output.h"
#include "tools/script/script_result.h"
#include "tools/script/script_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::app::tools::script;
using Calls = std::vector<std::pair<std::string, std::int64_t>>;

// A reader over canned bytes (a file standing in for the pipe).
LineReader canned(const test_support::TempDir& dir, const std::string& bytes) {
  const auto path = dir / "stream";
  std::ofstream(path, std::ios::binary) << bytes;
  return LineReader(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

TEST(ScriptOutputTest, StandardOutput) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string result;
    Calls calls;
  };
  const std::vector<Row> rows = {
      {"the last result line wins", "RESULT:{\"a\":1}\nRESULT:{\"b\":2}\n", "{\"b\":2}", {}},
      {"nothing after the prefix", "RESULT:\n", "", {}},
      {"no colon, or a blank before", "RESULT{\"x\":1}\n RESULT:{\"x\":1}\n", "", {}},
      {"CRLF line ends", "{\"stage\":\"s\",\"percent\":40}\r\nRESULT:abc\r\n", "abc", {{"s", 40}}},
      {"a last line without its end", "{\"stage\":\"s\",\"percent\":1}\nRESULT:tail", "tail", {{"s", 1}}},
      {"lines that are not UTF-8 are skipped",
       "RESULT:ok\nRESULT:\xff\xfe\n{\"stage\":\"\xff\",\"percent\":1}\n",
       "ok",
       {}},
      {"progress values",
       "{\"stage\":\"a\",\"percent\":-3}\n{\"stage\":\"b\",\"percent\":42.5}\n{\"stage\":\"c\",\"percent\":4e1}\n"
       "{\"stage\":\"d\",\"percent\":\"42\"}\n "
       "{\"stage\":\"e\",\"percent\":1}\n{\"stage\":\"f\",\"percent\":2,\"x\":0}\n"
       "[1]\n\nplain text\n{broken\n",
       "",
       {{"a", -3}, {"f", 2}}},
  };
  test_support::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Calls calls;
    auto lines = canned(dir, row.bytes);
    const auto result =
        read_script_stdout(lines, [&](std::string_view s, std::int64_t p) { calls.emplace_back(s, p); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(calls, row.calls);
  }
}

TEST(ScriptOutputTest, StandardError) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string kept;
  };
  const std::vector<Row> rows = {
      {"a traceback after a warning",
       "UserWarning: slow\nTraceback (most recent call last):\n  File \"x.py\", line 3\nValueError: bad\n",
       "Traceback (most recent call last):\n  File \"x.py\", line 3\nValueError: bad\n"},
      {"nothing that looks like an error", "loading\nwarming up\n", ""},
      {"an exception line", "step 1\nRuntimeException here\nmore\n", "RuntimeException here\nmore\n"},
      {"CRLF line ends", "Error: one\r\ntwo\r\n", "Error: one\ntwo\n"},
      {"a line that is not UTF-8 ends the collection", "Error: a\n\xff\nError: b\n", "Error: a\n"},
  };
  test_support::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lines = canned(dir, row.bytes);
    EXPECT_EQ(collect_stderr_errors(lines), row.kept);
  }
}

TEST(RuntimeOptionsTest, CommandLineWords) {
  struct Row {
    std::string name;
    RuntimeOptions options;
    std::vector<std::string> words;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, {}},
      {"auto precision", {.precision = "auto"}, {}},
      {"Auto is not auto", {.precision = "Auto"}, {"--precision", "Auto"}},
      {"zeros", {.chunk_size = 0, .num_overlap = 0}, {}},
      {"all three in order",
       {.precision = "fp16", .chunk_size = 294400, .num_overlap = 4},
       {"--precision", "fp16", "--chunk-size", "294400", "--num-overlap", "4"}},
      {"overlap only", {.num_overlap = 2}, {"--num-overlap", "2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> words = {"script.py"};
    push_runtime_args(row.options, words);
    words.erase(words.begin());
    EXPECT_EQ(words, row.words);
  }
}

TEST(ScriptResultTest, RecordsAndOutcomes) {
  const ResultTexts texts{.parse = "Failed to parse result: {}",
                          .failure = "Model separation failed: {}",
                          .failure_empty = "Model separation failed: unknown error"};
  const ExitStatus ok{.exited = true, .code = 0, .signal = 0};
  struct Row {
    std::string name;
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    std::string error;  // empty: the record below
    MarlwindResult record;
  };
  const MarlwindResult one{
      .stems = {{.stem_type = "vocals", .label = "Vocals", .path = "/o/vocals.wav", .size_mb = 1.0}},
      .output_dir = "/o",
      .duration_ms = 77,
      .model_used = "m"};
  const std::vector<Row> rows = {
      {"an object", ok,
       R"({"stems":[{"stemType":"vocals","label":"Vocals","path":"/o/vocals.wav","sizeMb":1.0,"x":0}],)"
       R"("outputDir":"/o","durationMs":5,"modelUsed":"m","extra":true})",
       "", "", one},
      {"arrays of the values in order", ok, R"([[["vocals","Vocals","/o/vocals.wav",1]],"/o",5,"m"])", "", "", one},
      {"a missing key",
       ok,
       R"({"stems":[],"outputDir":"/o","durationMs":5})",
       "",
       "Failed to parse result: missing field `modelUsed` at line 1 column 44",
       {}},
      {"a key given twice",
       ok,
       R"({"stems":[],"outputDir":"/o","outputDir":"/p","durationMs":5,"modelUsed":"m"})",
       "",
       "Failed to parse result: duplicate field `outputDir` at line 1 column 40",
       {}},
      {"a wrong type",
       ok,
       R"({"stems":[],"outputDir":"/o","durationMs":"5","modelUsed":"m"})",
       "",
       "Failed to parse result: invalid type: string \"5\", expected u64 at line 1 column 45",
       {}},
      {"not a record",
       ok,
       R"("text")",
       "",
       "Failed to parse result: invalid type: string \"text\", expected struct MarlwindResult at line 1 column 6",
       {}},
      {"no result", ok, "", "", "Script produced no result", {}},
      {"exit 2 with error lines",
       {.exited = true, .code = 2, .signal = 0},
       "",
       "Error: x\n",
       "Model separation failed: Error: x\n",
       {}},
      {"a signal after a valid result",
       {.exited = false, .code = 0, .signal = 9},
       R"([[],"/o",5,"m"])",
       "",
       "Model separation failed: unknown error",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ScriptOutcome outcome{
        .status = row.status, .stdout_text = row.stdout_text, .stderr_text = row.stderr_text, .elapsed_ms = 77};
    auto r = script_result<MarlwindResult>(outcome, texts);
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, row.record);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    }
  }
}

// The places of the scripts, the interpreter and the model folders.
TEST(LookupsTest, TemporaryTrees) {
  enum Place { Dev, Work, Resources };
  struct Row {
    std::string name;
    std::vector<Place> places;  // where the files are laid out
    std::optional<Place> script;
    std::optional<Place> config;
    std::optional<Place> python;
  };
  const std::vector<Row> rows = {
      {"nothing anywhere", {}, {}, {}, {}},
      {"the development tree", {Dev}, Dev, Dev, Dev},
      {"the development tree first", {Work, Dev}, Dev, Dev, Dev},
      {"the working folder", {Work}, Work, Work, Work},
      {"the resources beside the program", {Resources}, Resources, Resources, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const LookupRoots roots{.working_dir = root / "a" / "b" / "c", .executable = root / "inst" / "bin" / "velmora"};
    fs::create_directories(roots.working_dir);
    fs::create_directories(root / "inst" / "bin");
    auto base = [&](Place p) {
      switch (p) {
        case Dev:
          return roots.working_dir / "../../..";
        case Work:
          return roots.working_dir;
        case Resources:
          return root / "inst" / "share" / "velmora";
      }
      return fs::path();
    };
    auto tools = [&](Place p) { return p == Resources ? base(p) : base(p) / "tools" / "model-tools"; };
    for (Place p : row.places) {
      fs::create_directories(tools(p) / ".venv" / "bin");
      for (const char* f : {"bsroformer_inference.py", "marlwind_inference.py", ".venv/bin/python"})
        std::ofstream(tools(p) / f) << "#";
      if (p != Resources) fs::create_directories(base(p) / "models" / "bs-roformer" / "bs-roformer-sw");
    }
    const auto resources = find_resources_dir(roots);
    EXPECT_EQ(resources.has_value(), std::find(row.places.begin(), row.places.end(), Resources) != row.places.end());
    if (resources) {
      EXPECT_EQ(*resources, root / "inst" / "share" / "velmora");
    }

    auto bs = find_bsroformer_script(roots);
    auto mw = find_marlwind_script(roots);
    auto config = find_model_config_dir(roots);
    auto python = find_tools_python(roots);
    if (row.script) {
      ASSERT_TRUE(bs && mw);
      EXPECT_EQ(*bs, tools(*row.script) / "bsroformer_inference.py");
      EXPECT_EQ(*mw, tools(*row.script) / "marlwind_inference.py");
      EXPECT_TRUE(bs->is_absolute());
    } else {
      EXPECT_EQ(bs.error().message, "bsroformer_inference.py not found");
      EXPECT_EQ(mw.error().message, "marlwind_inference.py not found");
    }
    if (row.config) {
      ASSERT_TRUE(config);
      EXPECT_EQ(*config, *row.config == Resources ? base(Resources)
                                                  : base(*row.config) / "models" / "bs-roformer" / "bs-roformer-sw");
    } else {
      EXPECT_EQ(config.error().message, "Model config not found for Tessel Core");
    }
    if (row.python) {
      ASSERT_TRUE(python);
      EXPECT_EQ(*python, tools(*row.python) / ".venv" / "bin" / "python");
    } else {
      EXPECT_EQ(python.error().message, "Proteus runtime not found");
    }
  }
  test_support::TempDir dir;
  std::ofstream(dir / "vocals.wav") << "x";
  EXPECT_EQ(stem_wav_path(dir.path(), "vocals"), dir / "vocals.wav");
  EXPECT_EQ(stem_wav_path(dir.path(), "drums"), std::nullopt);

  const auto sh = find_on_path("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(fs::canonical(*sh), fs::canonical("/bin/sh"));
  EXPECT_EQ(find_on_path("no-such-program-here"), std::nullopt);
  EXPECT_EQ(find_on_path("bin/sh"), std::nullopt);
  EXPECT_EQ(absolute_path("-rf"), fs::current_path() / "-rf");
}

TEST(MarlwindTest, EnginesAndModelIds) {
  using velmora::app::tools::marlwind::MarlwindModelType;
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const LookupRoots roots{.working_dir = root / "a" / "b" / "c", .executable = root / "inst" / "bin" / "velmora"};
  const fs::path dev = roots.working_dir / "../../..";
  fs::create_directories(roots.working_dir / "models" / "scnet" / "xl-ihf");
  fs::create_directories(dev / "models" / "mel-roformer" / "vocals");
  fs::create_directories(dev / "models" / "mdx" / "vocals-mdx23c");
  fs::create_directories(roots.working_dir / "models" / "mdx" / "vocals-mdx23c");
  struct Row {
    std::string engine;
    bool with_resources;
    std::string error;
    fs::path folder;
    MarlwindModelType type;
  };
  const fs::path resources = root / "inst" / "share" / "velmora";
  const std::vector<Row> rows = {
      {"scnet", false, "", roots.working_dir / "models/scnet/xl-ihf", MarlwindModelType::Scnet},
      {"mel-roformer-vocals", false, "", dev / "models/mel-roformer/vocals", MarlwindModelType::MelBandRoformer},
      {"mdx23c-vocals", false, "", dev / "models/mdx/vocals-mdx23c", MarlwindModelType::Mdx23c},
      {"drumsep", false, "Model directory not found for engine: drumsep", {}, {}},
      {"drumsep", true, "", resources, MarlwindModelType::Mdx23c},
      {"mel-roformer-dereverb", true, "", resources, MarlwindModelType::MelBandRoformer},
      {"demucs", true, "Unknown engine: demucs", {}, {}},
      {"SCNET", false, "Unknown engine: SCNET", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engine + (row.with_resources ? " with resources" : ""));
    if (row.with_resources) {
      fs::create_directories(resources);
      fs::create_directories(root / "inst" / "bin");
      std::ofstream(resources / "mdx23c-vocals.yaml") << "x";
    } else {
      fs::remove_all(root / "inst");
    }
    auto engine = velmora::app::tools::marlwind::resolve_marlwind_engine(row.engine, roots);
    if (!row.error.empty()) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_EQ(engine->model_dir, row.folder);
    EXPECT_EQ(engine->model_type, row.type);
  }

  const std::vector<std::pair<std::string, std::string>> ids = {
      {"scnet", "quib-tessel-lite-1"},
      {"scnet_xl_ihf", "quib-tessel-lite-1"},
      {"bs-roformer", "quib-tessel-1"},
      {"bs_roformer", "quib-tessel-1"},
      {"bs-roformer-sw", "quib-tessel-1"},
      {"BS-RoFormer", "BS-RoFormer"},
      {"mdx23c", "mdx23c"},
      {"", ""},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(velmora::app::tools::marlwind::quib_model_id_for_type(name), id) << name;
  EXPECT_EQ(velmora::app::tools::marlwind::model_type_text(MarlwindModelType::BsMamba2), "bs_mamba2");
}

// The runner's own roads, with small shell children.
TEST(ScriptRunnerTest, ExitStatusesAndReaders) {
  const RunTexts texts{.start = "Failed to start: {}", .wait = "Wait failed: {}"};
  auto run_sh = [&](const std::string& code, StreamReader out, StreamReader err) {
    return run_script({.child = {.program = "/bin/sh", .args = {"-c", code}},
                       .on_stdout = std::move(out),
                       .on_stderr = std::move(err)},
                      texts);
  };
  auto whole = [](LineReader& lines) {
    std::string all;
    while (auto l = lines.next()) all += *l + "|";
    return all;
  };
  struct Row {
    std::string code;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"echo a; echo b >&2", {.exited = true, .code = 0, .signal = 0}, "a|", "b|"},
      {"echo x; exit 3", {.exited = true, .code = 3, .signal = 0}, "x|", ""},
      {"echo y; kill -9 $$", {.exited = false, .code = 0, .signal = 9}, "y|", ""},
      // A reader that gives up after its first line leaves an empty text; the
      // rest is still read, so the mebibyte behind it never blocks the child.
      {"echo boom; head -c 1048576 /dev/zero", {.exited = true, .code = 0, .signal = 0}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    StreamReader out = whole;
    if (row.code.starts_with("echo boom")) {
      out = [](LineReader& lines) -> std::string {
        lines.next();
        throw std::runtime_error("reader failed");
      };
    }
    auto r = run_sh(row.code, out, whole);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->stdout_text, row.out);
    EXPECT_EQ(r->stderr_text, row.err);
  }
  // Error lines stop at a line that is not UTF-8, and the mebibyte after it
  // is still read: the child ends.
  auto stopped = run_sh("printf 'Error: x\\n\\377\\n' >&2; head -c 1048576 /dev/zero >&2", whole,
                        [](LineReader& lines) { return collect_stderr_errors(lines); });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->stderr_text, "Error: x\n");

  auto missing = run_script({.child = {.program = "/no/such/program"}, .on_stdout = whole}, texts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to start: No such file or directory");
}

// Our ends of the pipes never reach another child, and the child's input is empty.
TEST(ScriptRunnerTest, PipeEndsAreCloseOnExec) {
  auto child = ChildProcess::start({.program = "/bin/sh", .args = {"-c", "cat; echo done"}});
  ASSERT_TRUE(child.has_value());
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  for (int fd : {out.get(), err.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  LineReader lines(std::move(out));
  EXPECT_EQ(lines.next(), "done");  // cat read /dev/null and ended
  EXPECT_EQ(child->wait()->code, 0);
}

// When the wait fails (here: children reaped by the system), the run reports
// it and the readers finish on their own with what they own.
TEST(ScriptRunnerTest, FailedWaitLeavesTheReadersTheirState) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  auto finished = std::make_shared<std::promise<std::string>>();
  auto r = run_script({.child = {.program = "/bin/sh", .args = {"-c", "sleep 0.2; echo late"}},
                       .on_stdout =
                           [finished](LineReader& lines) {
                             std::string all;
                             while (auto l = lines.next()) all += *l;
                             finished->set_value(all);
                             return all;
                           }},
                      {.start = "Failed to start: {}", .wait = "Wait failed: {}"});
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Wait failed: No child processes");
  auto text = finished->get_future();
  ASSERT_EQ(text.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(text.get(), "late");
}

}  // namespace
