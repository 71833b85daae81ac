// The script protocol: stream readers over canned streams, inference options,
// result records, lookups over a temporary tree, the marlwind engine table,
// and the child-process runner's own roads (exit statuses, a reader that
// fails, a wait that fails, children that write without end).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "common/utf8.h"
#include "cut_text.h"
#include "deadline.h"
#include "test_support/captured_log.h"
#include "test_support/temp_dir.h"
#include "tools/marlwind/marlwind.h"
#include "tools/script/bounded_text.h"
#include "tools/script/inference_options.h"
#include "tools/script/line_splitter.h"
#include "tools/script/lookups.h"
#include "tools/script/script_output.h"
#include "tools/script/script_result.h"
#include "tools/script/script_runner.h"
#include "tools/script/segment_run.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::app::tools::script;
using Calls = std::vector<std::pair<std::string, std::int64_t>>;

// A reader over canned bytes (a file standing in for the pipe).
LineReader canned(const test_support::TempDir& dir, const std::string& bytes) {
  // A single file name serves all calls, and each call overwrites it. The unnamed stream is closed
  // at the end of its statement, so the bytes are on file before the descriptor is opened for
  // reading. A caller has to be done with one reader before it asks for the next from the same
  // folder.
  const auto path = dir / "stream";
  std::ofstream(path, std::ios::binary) << bytes;
  return LineReader(common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// read_script_stdout gives its findings on two ways: the text after the last RESULT: prefix is
// returned, and progress lines go to the callback as they are read. Each row checks both.
TEST(ScriptOutputTest, StandardOutput) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string result;
    Calls calls;
  };
  // In the last row just two lines count as progress. A percent of -3 passes unclamped and an
  // extra key does no harm, while 42.5, 4e1 and the string "42" are not taken as whole numbers.
  // The blank that ends the "d" literal belongs to the next line, so the "e" object starts after a
  // blank and is passed over.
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

// Collecting starts at the first line that looks like an error and then keeps what follows,
// whether or not it looks like one. "UserWarning: slow" does not start it. Kept lines are joined
// with a plain line feed, so CRLF input comes out shorter than it went in.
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

// Texts beyond the bound keep their start and their end, cut between UTF-8
// sequences, however the bytes were appended.
TEST(BoundedTextTest, StartEndAndMarker) {
  // Small enough that the repeated sequences below (1000, 1500 and 2000 bytes) all go past it.
  constexpr std::size_t kLimit = 256;
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Byte i is the digit i % 10, so a kept end taken from the wrong offset shows up, unless it is
  // off by a multiple of ten.
  auto digits = [](std::size_t n) {
    std::string out(n, '0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('0' + i % 10);
    return out;
  };
  struct Row {
    std::string name;
    std::string text;
    // The pieces of 7, 5 and 3 bytes do not divide evenly into sequences of 2, 3 and 4 bytes, so
    // some appends end in the middle of a sequence. A cut judged from one piece alone would then
    // break a character.
    std::size_t piece;  // appended in pieces of this size
  };
  const std::vector<Row> rows = {
      {"under the limit", "abcdef", 2},
      {"exactly the limit", std::string(kLimit, 'a'), kLimit},
      {"one byte over", digits(kLimit + 1), 1},
      {"many small pieces", digits(100000), 10},
      {"one large piece", digits(100000), 100000},
      {"two-byte sequences", repeat("é", 500), 7},
      {"three-byte sequences", repeat("€", 500), 5},
      {"four-byte sequences", repeat("𝄞", 500), 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BoundedText text(kLimit);
    for (std::size_t at = 0; at < row.text.size(); at += row.piece) {
      text.append(std::string_view(row.text).substr(at, row.piece));
    }
    const std::string kept = text.text();
    // The count covers the bytes handed in, not those kept: 100000 for the long digit rows,
    // although the text held is bounded.
    EXPECT_EQ(text.appended(), row.text.size());
    EXPECT_TRUE(common::is_valid_utf8(kept));
    if (row.text.size() <= kLimit) {
      EXPECT_EQ(kept, row.text);
    } else {
      // The helper gets the full length and a function for the original byte at an index, so it
      // can check both kept parts without needing the original as a string.
      separation_test::expect_cut_text(
          kept, row.text.size(), [&](std::uint64_t i) { return row.text[i]; }, kLimit);
    }
  }
}

// A line longer than the maximum comes out cut to the maximum, the rest up to
// its line end is dropped and counted, and the lines after it come whole,
// however the bytes arrive.
TEST(LineSplitterTest, OverLongLines) {
  constexpr std::size_t kMax = 8;
  struct Row {
    std::string name;
    std::string bytes;
    bool carriage_returns;
    std::vector<std::string> lines;
    std::uint64_t dropped;
  };
  // Dropped bytes by example: "1234567890abc" has 13, of which 8 stay and 5 go. In
  // "123456789\r0\r\n" the 9, the first carriage return, the 0 and the second carriage return go,
  // which makes 4. A carriage return right after the eighth byte is part of the line end and is
  // not counted. When carriage returns end lines, "\r\n" is still one end, so no empty line
  // follows "next".
  const std::vector<Row> rows = {
      {"a line of the maximum stays whole", "12345678\nab\n", false, {"12345678", "ab"}, 0},
      {"a longer line is cut", "1234567890abc\nok\n", false, {"12345678", "ok"}, 5},
      {"CRLF after the maximum ends the line", "12345678\r\nok\r\n", false, {"12345678", "ok"}, 0},
      {"a carriage return inside a cut line is dropped with it", "123456789\r0\r\nok", false, {"12345678", "ok"}, 4},
      {"a cut last line without its end", "1234567890", false, {"12345678"}, 2},
      {"carriage returns end lines", "1234567890\rnext\r\nz", true, {"12345678", "next", "z"}, 2},
  };
  for (const auto& row : rows) {
    // Pieces of one and three bytes put the cut, and the two bytes of a CRLF, on either side of a
    // feed. The result must not depend on where the pieces end.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, row.bytes.size()}) {
      SCOPED_TRACE(row.name + ", pieces of " + std::to_string(piece));
      LineSplitter splitter(kMax);
      if (row.carriage_returns) splitter.end_lines_at_carriage_return();
      std::vector<std::string> lines;
      std::uint64_t dropped = 0;
      for (std::size_t at = 0; at < row.bytes.size(); at += piece) {
        splitter.feed(std::string_view(row.bytes).substr(at, piece));
        while (auto line = splitter.next()) lines.push_back(*line);
        // The counts are added up over the feeds, so take_dropped has to return just what was
        // dropped since it was last asked. A running total would be counted several times over
        // with one-byte pieces.
        dropped += splitter.take_dropped();
      }
      while (auto line = splitter.next(true)) lines.push_back(*line);
      // Passing true to next() hands out the last line without its end. The count is taken once
      // more after that, so nothing dropped up to the end of the input is missed.
      dropped += splitter.take_dropped();
      EXPECT_EQ(lines, row.lines);
      EXPECT_EQ(dropped, row.dropped);
    }
  }
}

TEST(InferenceOptionsTest, CommandLineWords) {
  struct Row {
    std::string name;
    InferenceOptions options;
    std::vector<std::string> words;
  };
  // A value that stands for the default adds no words: "auto" and 0 are treated like options that
  // were not set. The comparison is exact, so "Auto" goes to the script as given. The order is
  // fixed whatever was set: precision, chunk size, overlap.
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
    // The list starts with a word in it because the options are appended to a command line already
    // begun. The first word is removed again before the comparison.
    std::vector<std::string> words = {"script.py"};
    push_inference_args(row.options, words);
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
  // The duration is 77, the outcome's elapsed_ms, while the JSON in the rows says 5: the time
  // measured around the run replaces the script's own figure.
  const MarlwindResult one{
      .stems = {{.stem_type = "vocals", .label = "Vocals", .path = "/o/vocals.wav", .size_mb = 1.0}},
      .output_dir = "/o",
      .duration_ms = 77,
      .model_used = "m"};
  // Columns count from 1 and name the last byte read when the fault was noticed. A missing field
  // is seen at the closing brace (44), a duplicate at the end of the second key (40), a wrong type
  // at the end of the value (45). The last row shows that the status is judged before the text: a
  // valid result does not save a run ended by a signal. With no error lines, failure_empty
  // supplies the message.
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
  // Dev is the tree three folders above the working folder, Work is the working folder itself, and
  // Resources is the installed folder reached from the program's path.
  enum Place { Dev, Work, Resources };
  struct Row {
    std::string name;
    // This is the order in which the files are laid out, not the order of the search: the row
    // {Work, Dev} fills both trees and still expects Dev.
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
    // The paths are compared as text, so links in the temporary folder's own path are resolved
    // first.
    const fs::path root = fs::canonical(dir.path());
    // The working folder lies three levels below root, so "../../.." from it lands on root. The
    // program is in inst/bin, which puts its resources at inst/share/velmora.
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
    // The resources folder holds the scripts directly, while the two trees keep them under
    // tools/model-tools.
    auto tools = [&](Place p) { return p == Resources ? base(p) : base(p) / "tools" / "model-tools"; };
    for (Place p : row.places) {
      // The resources get an interpreter too, yet their row expects none to be found: an
      // interpreter there does not count.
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
      // Path equality compares the parts and does not touch the disk, so a script found in the
      // development tree has to come back with its "../../.." still in place. A lookup that
      // normalised its answer would fail here.
      EXPECT_EQ(*bs, tools(*row.script) / "bsroformer_inference.py");
      EXPECT_EQ(*mw, tools(*row.script) / "marlwind_inference.py");
      EXPECT_TRUE(bs->is_absolute());
    } else {
      EXPECT_EQ(bs.error().message, "bsroformer_inference.py not found");
      EXPECT_EQ(mw.error().message, "marlwind_inference.py not found");
    }
    if (row.config) {
      ASSERT_TRUE(config);
      // With the resources the folder itself is the answer. The trees have a subfolder for the
      // model.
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
  // A path comes back when the file is there; for "drums", which was not written, there is no
  // value.
  EXPECT_EQ(stem_wav_path(dir.path(), "vocals"), dir / "vocals.wav");
  EXPECT_EQ(stem_wav_path(dir.path(), "drums"), std::nullopt);

  const auto sh = find_on_path("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  // The search may meet sh under another name for the same folder, for instance where /bin is a
  // link, so both sides are resolved before they are compared.
  EXPECT_EQ(fs::canonical(*sh), fs::canonical("/bin/sh"));
  EXPECT_EQ(find_on_path("no-such-program-here"), std::nullopt);
  EXPECT_EQ(find_on_path("bin/sh"), std::nullopt);
  // The answer starts with a slash, so a program that is handed it reads a path and not an option.
  EXPECT_EQ(absolute_path("-rf"), fs::current_path() / "-rf");
}

TEST(MarlwindTest, EnginesAndModelIds) {
  using velmora::app::tools::marlwind::MarlwindModelType;
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const LookupRoots roots{.working_dir = root / "a" / "b" / "c", .executable = root / "inst" / "bin" / "velmora"};
  const fs::path dev = roots.working_dir / "../../..";
  // This engine's folder is in the working folder alone, so its row needs the search to go on
  // after the development tree has nothing.
  fs::create_directories(roots.working_dir / "models" / "scnet" / "xl-ihf");
  fs::create_directories(dev / "models" / "mel-roformer" / "vocals");
  fs::create_directories(dev / "models" / "mdx" / "vocals-mdx23c");
  // The same model folder now exists in both trees. The mdx23c-vocals row expects the development
  // one, which fixes the order of the search.
  fs::create_directories(roots.working_dir / "models" / "mdx" / "vocals-mdx23c");
  struct Row {
    std::string engine;
    bool with_resources;
    std::string error;
    fs::path folder;
    MarlwindModelType type;
  };
  const fs::path resources = root / "inst" / "share" / "velmora";
  // An engine without a model folder falls back to the resources when they exist. An unknown name
  // does not: "demucs" fails even with resources present, and "SCNET" fails because names are
  // matched with their case.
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
    // The installed folder is made or removed for each row, because all rows share one tree and
    // resources left over from an earlier row would turn an expected error into a success.
    if (row.with_resources) {
      fs::create_directories(resources);
      fs::create_directories(root / "inst" / "bin");
      // This is the one file in the resources folder, and the rows for drumsep and
      // mel-roformer-dereverb still resolve there: no file named after the engine is needed.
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

  // Several spellings lead to one id, but the match is exact: "BS-RoFormer" is not among them and
  // comes back as it went in, as do other unknown names and the empty one.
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
  // The bar after each line keeps the number of lines visible: no output gives "", while one empty
  // line would give "|".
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
  // In the third row the shell kills itself, so the status carries signal 9 and no exit code. What
  // it wrote before that is still delivered.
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
    // The row is told apart by its command, as the rows hold no reader of their own.
    if (row.code.starts_with("echo boom")) {
      out = [](LineReader& lines) -> std::string {
        lines.next();
        // The exception must stay inside the run: the result still has a value, the child's status
        // is its own, and only this stream's text is lost.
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
  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. The reader
  // returns at that line while the child still has a mebibyte to write, more than a pipe holds by
  // default.
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->stderr_text, "Error: x\n");

  // There is no reader for standard error here: a stream without one is allowed. A program that
  // cannot be started is reported with the start text, not as an exit status.
  auto missing = run_script({.child = {.program = "/no/such/program"}, .on_stdout = whole}, texts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to start: No such file or directory");
}

// The most memory this process has held so far (VmHWM), in bytes.
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:   20480 kB". Six characters are skipped, stoull passes over the
    // blanks and stops at the unit, and the factor 1024 gives bytes, here 20971520.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// Within this of the peak before a run, a reader held the stream's text in
// bounded memory (a fault keeps the whole, tens of MiB).
constexpr std::uint64_t kReaderMemory = 16u << 20;

// A child that writes a 64 MiB line without a line end, then a short line:
// the long line comes out cut to the maximum, the short one whole, with a
// warning that counts the dropped bytes, and the reader's memory stays small.
TEST(ScriptRunnerTest, OverLongLineIsCutAndReadingGoesOn) {
  constexpr std::uint64_t kLong = 64u << 20;
  // The peak does not fall when memory is freed, so the run is measured against the value just
  // before it and not against a fixed size.
  const std::uint64_t before = peak_memory();
  // The capture has to be in place before the run, because the warning is logged while the lines
  // are being read.
  test_support::CapturedLog log;
  auto r = separation_test::within(std::chrono::seconds(60), [&] {
    return run_script(
        {.child = {.program = "/bin/sh",
                   .args = {"-c", fmt::format("head -c {} /dev/zero | tr '\\0' x; printf '\\nok\\n'", kLong)}},
         .on_stdout =
             [](LineReader& lines) {
               // The reader returns a short summary and not the lines themselves, so the text it
               // hands back adds next to nothing to the memory measured below. The short line
               // shows up as "2:ok|".
               std::string seen;  // each line's length and what it holds
               while (auto l = lines.next()) {
                 const bool only_x = !l->empty() && l->find_first_not_of('x') == std::string::npos;
                 seen += fmt::format("{}:{}|", l->size(), only_x ? "x" : *l);
               }
               return seen;
             }},
        {.start = "Failed to start: {}", .wait = "Wait failed: {}"});
  });
  const std::string logged = log.text();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_text, fmt::format("{}:x|2:ok|", kMaxLineBytes));
  EXPECT_LT(peak_memory(), before + kReaderMemory);
  EXPECT_NE(logged.find("Over-long output line cut"), std::string::npos) << logged;
  // Bytes kept and bytes dropped add up to the whole long line; its line end is not counted.
  EXPECT_NE(logged.find(fmt::format("dropped_bytes={}", kLong - kMaxLineBytes)), std::string::npos) << logged;
}

// A script that fails after writing tens of MiB of error text: the message
// keeps the start and the end of the error lines within 64 KiB, the child is
// read to its end, and the reader's memory stays small.
TEST(ScriptRunnerTest, ErrorTextIsBounded) {
  // Both rows write this much, twice the growth in memory that is allowed, so a reader that kept
  // the whole text would be noticed.
  constexpr std::uint64_t kBulk = 32u << 20;
  // The kept error lines byte by byte: `start`, then `middle` bytes made by
  // `middle_byte`, then `end`.
  struct Row {
    std::string name;
    std::string code;
    std::string start;
    // Together with middle_byte this describes tens of MiB without building them: the expected
    // text is computed one byte at a time.
    std::uint64_t middle;
    std::function<char(std::uint64_t)> middle_byte;
    std::string end;
  };
  // In the first row "yes" repeats nine x and a line end, ten bytes, so byte i is a line end when
  // i % 10 is 9. The 33554432 bytes are no multiple of ten: the bulk stops after two x, and "last
  // line" goes on in that same line. In the second row "Error: start" takes 12 bytes of the line
  // maximum, which leaves kMaxLineBytes - 12 for the x.
  const std::vector<Row> rows = {
      {"many lines after a warning",
       fmt::format("printf 'warming up\\nError: start\\n' >&2; yes xxxxxxxxx | head -c {} >&2; "
                   "printf 'last line\\n' >&2; exit 1",
                   kBulk),
       "Error: start\n", kBulk, [](std::uint64_t i) { return i % 10 == 9 ? '\n' : 'x'; }, "last line\n"},
      // The first line is cut to the line maximum before it is kept.
      {"one line without end",
       fmt::format("printf 'Error: start' >&2; head -c {} /dev/zero | tr '\\0' x >&2; "
                   "printf '\\nlast line\\n' >&2; exit 1",
                   kBulk),
       "Error: start", kMaxLineBytes - 12, [](std::uint64_t) { return 'x'; }, "\nlast line\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = peak_memory();
    auto r = separation_test::within(std::chrono::seconds(60), [&] {
      return run_script({.child = {.program = "/bin/sh", .args = {"-c", row.code}},
                         .on_stderr = [](LineReader& lines) { return collect_stderr_errors(lines); }},
                        kTesselRunTexts);
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status.code, 1);
    EXPECT_LT(peak_memory(), before + kReaderMemory);
    // The bound is checked on the message a user would get, so the text goes through script_result
    // first. The prefix is taken off again, as it does not count towards the limit.
    const auto failed = script_result<MarlwindResult>(*r, kTesselResultTexts);
    ASSERT_FALSE(failed.has_value());
    const std::string_view prefix = "Model separation failed: ";
    ASSERT_TRUE(failed.error().message.starts_with(prefix));
    // This is the length before the cut. For the first row it is 13 + 33554432 + 10 = 33554455.
    const std::uint64_t total = row.start.size() + row.middle + row.end.size();
    separation_test::expect_cut_text(
        std::string_view(failed.error().message).substr(prefix.size()), total,
        [&](std::uint64_t i) {
          // The index runs over the three parts in turn, and each part is asked with an index of
          // its own: in the first row byte 12 is the line end of the start, and byte 13 is
          // middle_byte(0).
          if (i < row.start.size()) return row.start[i];
          if (i < row.start.size() + row.middle) return row.middle_byte(i - row.start.size());
          return row.end[i - row.start.size() - row.middle];
        },
        kErrorTextLimit);
  }
}

// Our ends of the pipes never reach another child, and the child's input is empty.
TEST(ScriptRunnerTest, PipeEndsAreCloseOnExec) {
  // cat copies its input until the end. With an inherited terminal or pipe it could wait or print
  // something, and "done" would not be the first line.
  auto child = ChildProcess::start({.program = "/bin/sh", .args = {"-c", "cat; echo done"}});
  ASSERT_TRUE(child.has_value());
  common::UniqueFd out = child->take_stdout();
  common::UniqueFd err = child->take_stderr();
  // Without the flag, a program started while this child runs would inherit the descriptors and
  // hold them open after they are closed here.
  for (int fd : {out.get(), err.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  LineReader lines(std::move(out));
  EXPECT_EQ(lines.next(), "done");  // cat read /dev/null and ended
  // The output is read before the wait, so the child cannot be stuck on a full pipe while its end
  // is awaited.
  EXPECT_EQ(child->wait()->code, 0);
}

// When the wait fails (here: children reaped by the system), the run reports
// it and the readers finish on their own with what they own.
TEST(ScriptRunnerTest, FailedWaitLeavesTheReadersTheirState) {
  struct sigaction ignore {};
  struct sigaction previous {};
  // With SIGCHLD ignored, the system reaps ended children itself, so a wait for one fails with
  // ECHILD, the "No child processes" in the message below.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  // The promise is shared because the reader may still be running after run_script has returned:
  // its own copy keeps the promise alive until the line "late" has been read.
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
  // The earlier signal handling is already back in place here. A failed ASSERT returns from the
  // test, and the tests that follow need their waits to work.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Wait failed: No child processes");
  auto text = finished->get_future();
  // The wait has a limit, since get() on its own would block for ever if the reader did not
  // finish.
  ASSERT_EQ(text.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(text.get(), "late");
}

// A child that stops writing is ended after the quiet limit, with what it
// started (here a background sleep that holds the output pipe, which would
// otherwise keep the reader waiting for ever); one that goes on writing runs
// to its own end however long it takes beside the limit.
TEST(ScriptRunnerTest, ASilentChildIsEndedWithItsGroup) {
  struct Row {
    const char* name;
    const char* script;
    std::chrono::milliseconds quiet_limit;
    bool ok;
    std::string text;  // the lines read, or the error
  };
  // The first two children leave a sleep of 1000 s in the background and wait for it. The third
  // writes a line every 0.1 s under a limit of 20 s, so its gaps stay far below the limit.
  const Row rows[] = {
      {"silent after a line", "echo up; sleep 1000 & wait", std::chrono::seconds(1), false,
       "Wait failed: it wrote nothing for 1 s and was stopped"},
      {"silent from the start, output discarded", "sleep 1000 & echo $! > /dev/null; wait", std::chrono::seconds(1),
       false, "Wait failed: it wrote nothing for 1 s and was stopped"},
      {"writing all along", "for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.1; done", std::chrono::seconds(20),
       true, "12345678910"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The deadline of 120 s lies between the quiet limit and the 1000 s of the sleeps, so a run
    // that merely waited for a sleep to end could not pass.
    auto r = separation_test::within(std::chrono::seconds(120), [&] {
      return run_script({.child = {.program = "/bin/sh", .args = {"-c", row.script}},
                         .on_stdout =
                             [](LineReader& lines) {
                               std::string all;
                               while (auto l = lines.next()) all += *l;
                               return all;
                             },
                         .quiet_limit = row.quiet_limit},
                        {.start = "Failed to start: {}", .wait = "Wait failed: {}"});
    });
    ASSERT_EQ(r.has_value(), row.ok) << (r ? r->stdout_text : r.error().message);
    EXPECT_EQ(r ? r->stdout_text : r.error().message, row.text);
    if (r) {
      EXPECT_EQ(r->status, (ExitStatus{.exited = true, .code = 0, .signal = 0}));
    }
  }
}

// What a child writes on either stream shows it alive, whether a reader
// wants that stream or not; a Python child's prints into the pipe come at
// once (unbuffered) unless the user chose otherwise. Each child writes every
// 0.2 s for 5 s: far longer than the quiet limit, with gaps far shorter.
TEST(ScriptRunnerTest, OutputOnEitherStreamShowsTheChildAlive) {
  // The braces take the redirection: with " >&2" the loop writes to standard error, with nothing
  // to standard output. The text is a variable and not a constant, hence fmt::runtime below.
  const std::string shell_loop = "for i in $(seq 25); do echo $i{}; sleep 0.2; done";
  // The 25 numbers come to 65 bytes with their line ends, too few to fill an output buffer.
  // Buffered, they would arrive together at the end, after 5 s, which is past the limit of 3 s.
  const std::string python = "import time\nfor i in range(25):\n    print(i)\n    time.sleep(0.2)\n";
  const std::string silent = "Wait failed: it wrote nothing for 3 s and was stopped";
  std::string counted;  // what the Python child prints, as read
  // The blank after each number matches the one the reader adds after each line.
  for (int i = 0; i < 25; ++i) counted += std::to_string(i) + " ";
  struct Row {
    const char* name;
    std::vector<std::string> command;
    bool read_stdout, read_stderr;
    // No value and an empty value mean different things here. Python treats an empty
    // PYTHONUNBUFFERED as not set and buffers its output, and the runner must leave the variable
    // alone because the user has set it. The last row therefore expects the child to be stopped.
    const char* unbuffered;  // the user's PYTHONUNBUFFERED; none: unset
    bool ok;
    std::string stdout_text;  // as read (a stream without reader reads as empty)
  };
  const Row rows[] = {
      {"standard error, which no reader wants",
       {"/bin/sh", "-c", fmt::format(fmt::runtime(shell_loop), " >&2")},
       true,
       false,
       nullptr,
       true,
       ""},
      {"standard output, which no reader wants",
       {"/bin/sh", "-c", fmt::format(fmt::runtime(shell_loop), "")},
       false,
       true,
       nullptr,
       true,
       ""},
      {"Python printing into the pipe without flushing",
       {"/usr/bin/python3", "-c", python},
       true,
       true,
       nullptr,
       true,
       counted},
      {"Python kept buffered by the user's own setting", {"/usr/bin/python3", "-c", python}, true, true, "", false, ""},
  };
  const char* had = std::getenv("PYTHONUNBUFFERED");
  // The value is copied, because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has changed the variable.
  const std::optional<std::string> saved = had != nullptr ? std::optional<std::string>(had) : std::nullopt;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The variable is changed in this process, whose environment the runner starts from, so it
    // must be set before run_script is called.
    if (row.unbuffered != nullptr) {
      ::setenv("PYTHONUNBUFFERED", row.unbuffered, 1);
    } else {
      ::unsetenv("PYTHONUNBUFFERED");
    }
    const StreamReader lines = [](LineReader& l) {
      std::string all;
      while (auto line = l.next()) all += *line + " ";
      return all;
    };
    ScriptRun run{.child = {.program = row.command[0], .args = {row.command.begin() + 1, row.command.end()}},
                  .quiet_limit = std::chrono::seconds(3)};
    // A reader is set just for the streams the row wants. The first row reads standard output
    // while the child writes to standard error, so the expected text is empty although the child
    // counts as alive.
    if (row.read_stdout) run.on_stdout = lines;
    if (row.read_stderr) run.on_stderr = lines;
    auto r = separation_test::within(std::chrono::seconds(120), [&] {
      return run_script(std::move(run), {.start = "Failed to start: {}", .wait = "Wait failed: {}"});
    });
    ASSERT_EQ(r.has_value(), row.ok) << (r ? r->stdout_text : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().message, silent);
      continue;
    }
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_text, row.stdout_text);
  }
  // Unset and empty are kept apart in putting the variable back too, since an empty value would
  // change how later Python children behave.
  if (saved) {
    ::setenv("PYTHONUNBUFFERED", saved->c_str(), 1);
  } else {
    ::unsetenv("PYTHONUNBUFFERED");
  }
}

}  // namespace
