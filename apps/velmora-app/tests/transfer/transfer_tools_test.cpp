// The transfer tools' folders, model lists, names and line formats, on
// folders made at test time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tools/ddsp/ddsp_config.h"
#include "tools/ddsp/ddsp_models.h"
#include "tools/ddsp/ddsp_transfer.h"
#include "tools/mimik/rave_models.h"
#include "tools/output_dirs/time_stamp.h"
#include "tools/rvc/rvc_models.h"
#include "tools/script/lookups.h"
#include "tools/transfer/output_names.h"
#include "tools/transfer/transfer_paths.h"
#include "tools/transfer/transfer_script.h"
#include "transfer_tree.h"

namespace {

namespace fs = std::filesystem;
namespace transfer = velmora::app::tools::transfer;
namespace mimik = velmora::app::tools::mimik;
namespace rvc = velmora::app::tools::rvc;
namespace ddsp = velmora::app::tools::ddsp;
namespace script = velmora::app::tools::script;
using common::Json;
using test_support::write_file;
using transfer_test::TransferTree;

// Passing a list through the JSON writer lets a test compare names, values and order in one check,
// in the form the writer gives them.
Json json_list(const auto& items) { return common::json::write_value(items); }

// Each row makes "rave/torchscript" in some of the candidate folders and checks which one is
// chosen. The order is development tree, working folder, data folder, so {Work, AppData} gives
// Work. When none qualifies, the answer is still a path, that of the development tree.
TEST(TransferFoldersTest, ModelsRootIsTheFirstCandidateWithRaveModels) {
  enum Place { Dev, Work, AppData };
  struct Row {
    const char* name;
    // The order inside this list does not matter. The folders are all made before the lookup runs,
    // so the result shows the lookup's own order.
    std::vector<Place> with_rave;  // candidates holding "rave/torchscript"
    bool as_file = false;          // "torchscript" is a file, not a folder
    Place expected;
  };
  const std::vector<Row> rows = {
      {"none: the development tree", {}, false, Dev},
      {"working folder only", {Work}, false, Work},
      {"working folder before the data folder", {Work, AppData}, false, Work},
      {"development tree before the rest", {Dev, Work, AppData}, false, Dev},
      {"data folder only", {AppData}, false, AppData},
      {"any file-system object counts", {Work}, true, Work},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempHome home;
    const fs::path work = home.root() / "a" / "b" / "c";
    // The working folder must exist before the development path is used, because the system
    // resolves "../../../" through real folders. From <root>/a/b/c it leads to <root>, so the
    // development models lie in <root>/models.
    fs::create_directories(work);
    // The expected paths keep their "../../../" spelling. Comparing fs::path values compares the
    // text of the paths, not the folders they lead to, so a normalized result would fail here.
    const std::map<Place, fs::path> roots = {{Dev, work / "../../../models"},
                                             {Work, work / "models"},
                                             {AppData, home.root() / "home/.local/share/velmora/models"}};
    for (Place p : row.with_rave) {
      if (row.as_file) {
        write_file(roots.at(p) / "rave" / "torchscript", "x");
      } else {
        fs::create_directories(roots.at(p) / "rave" / "torchscript");
      }
    }
    // With an empty executable path, the place where the test program itself lies is not handed to
    // the lookup.
    const fs::path root = transfer::find_rave_models_dir({.working_dir = work, .executable = {}});
    EXPECT_EQ(root, roots.at(row.expected));
    // In the row without candidates the returned development folder was not created. The three
    // listings must then give an empty array and not an error.
    if (row.with_rave.empty()) {
      EXPECT_EQ(json_list(*mimik::list_rave_model_files(root)), Json::array());
      EXPECT_EQ(json_list(rvc::list_rvc_models(root)), Json::array());
      EXPECT_EQ(json_list(ddsp::list_ddsp_models(root)), Json::array());
    }
  }
}

// The lookups run three times while the folders fill up: with no tools folder, with one in the
// working folder, then with a second one in the development tree. The first is left in place, so
// the last step shows precedence and not just presence.
TEST(TransferFoldersTest, ScriptsAndInterpreterInTheToolsFolders) {
  TransferTree tree;
  const auto roots = tree.roots();
  EXPECT_EQ(transfer::find_transfer_script(roots, "rvc_inference.py").error().message, "rvc_inference.py not found");
  EXPECT_FALSE(script::find_tools_python(roots));
  tree.add_tools(tree.tools(false));
  EXPECT_EQ(*transfer::find_transfer_script(roots, "rvc_inference.py"), tree.tools(false) / "rvc_inference.py");
  EXPECT_EQ(*script::find_tools_python(roots), tree.tools(false) / ".venv/bin/python");
  tree.add_tools(tree.tools(true));  // the development tree comes first
  // "ddsp_tt" is a folder, not a script file, so the script lookup has to accept folders as well.
  EXPECT_EQ(*transfer::find_transfer_script(roots, "ddsp_tt"), tree.work() / "../../../tools/model-tools/ddsp_tt");
  EXPECT_EQ(*script::find_tools_python(roots), tree.work() / "../../../tools/model-tools/.venv/bin/python");
}

// The model files are empty apart from the one used for sizes, so listing must depend on names,
// file kinds and side files and not on model content. A side file that is missing, broken or
// partly wrong does not drop its model: the defaults "RAVE model", 48000 and 16 stand in.
TEST(RaveModelListTest, NamesSideFilesAndOrder) {
  TransferTree tree;
  const fs::path dir = tree.models() / "rave" / "torchscript";
  // 524288 bytes divided by 1048576 give the expected size of 0.5.
  write_file(dir / "drums.ts", std::string(524288, 'x'));
  write_file(dir / "b.ts", "");
  // Each member is judged on its own. 44100.0 is written as a fraction and is not taken as a rate,
  // so 48000 stands, while latent_dims 8 from the same file is used.
  write_file(dir / "b.meta.json", R"({"sample_rate": 44100.0, "latent_dims": 8})");
  write_file(dir / "a.ts", "");
  // Here the rate is good and the other two are not: a number is no description and -1 is no
  // dimension count, so the row expects 44100 with "RAVE model" and 16.
  write_file(dir / "a.meta.json", R"({"sample_rate": 44100, "description": 7, "latent_dims": -1})");
  write_file(dir / "B.ts", "");
  // 4294967297 is 2^32 + 1. The expected rate of 1 is what remains in 32 bits, so a large whole
  // number is cut down and not replaced by the default. The unknown member "extra" has no effect.
  write_file(dir / "B.meta.json", R"({"description": "Warm strings", "sample_rate": 4294967297, "extra": true})");
  write_file(dir / "c.ts", "");
  // This is valid JSON but not an object, so no member can be read and all three defaults apply.
  write_file(dir / "c.meta.json", "[32000]");
  write_file(dir / "d.ts", "");
  // The text breaks off after the comma. Although the rate comes before the break, it is not used:
  // a side file that does not parse counts as a whole.
  write_file(dir / "d.meta.json", R"({"sample_rate": 32000,)");
  write_file(dir / "e.ts", "");
  fs::create_directories(dir / "e.meta.json");  // unreadable as text
  fs::create_symlink(dir / "drums.ts", dir / "link.ts");
  // None of these may be listed: ".ts" has nothing before the suffix, "x.TS" shows that case
  // matters, "ts" has no dot, and the last two end in something else.
  for (const char* other : {".ts", "x.TS", "ts", "f.ts.bak", "g.onnx"}) write_file(dir / other, "");
  // Named like models, but no files: a FIFO, a folder, a link to a folder.
  ASSERT_EQ(::mkfifo((dir / "piped.ts").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.ts");
  fs::create_symlink(dir / "folder.ts", dir / "folder-link.ts");

  struct Row {
    const char* name;
    const char* description;
    std::uint32_t rate;
    std::uint32_t dims;
    double size_mb;
  };
  // The size reported for a symbolic link is that of the link itself, which is the length of its
  // target path, and not the 524288 bytes behind it. The path depends on the temporary folder, so
  // the value is worked out here.
  const double link_mb = static_cast<double>((dir / "drums.ts").string().size()) / 1048576.0;
  // The order is byte-wise by name, which puts the capital "B" before "a".
  const std::vector<Row> expected = {
      {"B", "Warm strings", 1, 16, 0.0},   {"a", "RAVE model", 44100, 16, 0.0},
      {"b", "RAVE model", 48000, 8, 0.0},  {"c", "RAVE model", 48000, 16, 0.0},
      {"d", "RAVE model", 48000, 16, 0.0}, {"drums", "RAVE model", 48000, 16, 0.5},
      {"e", "RAVE model", 48000, 16, 0.0}, {"link", "RAVE model", 48000, 16, link_mb},
  };
  Json want = Json::array();
  for (const auto& row : expected) {
    want.push_back({{"name", row.name},
                    {"filename", std::string(row.name) + ".ts"},
                    {"description", row.description},
                    {"sampleRate", row.rate},
                    {"latentDims", row.dims},
                    {"sizeMb", row.size_mb}});
  }
  auto models = mimik::list_rave_model_files(tree.models());
  ASSERT_TRUE(models) << models.error().message;
  // Comparing indented text makes a mismatch readable line by line, and it also checks the order
  // of members and how numbers are written, such as 0.0.
  EXPECT_EQ(json_list(*models).dump(1), want.dump(1));
}

// A missing folder is a normal state and gives an empty list, but a path that exists and cannot be
// read as a folder is an error with the system's text.
TEST(RaveModelListTest, FolderErrors) {
  TransferTree tree;
  // The tree's constructor has already made "rave/torchscript", so it must go first, both for the
  // missing case and to let a plain file take its name below.
  fs::remove_all(tree.models() / "rave");
  EXPECT_EQ(mimik::list_rave_model_files(tree.models())->size(), 0u);  // missing: no models
  write_file(tree.models() / "rave" / "torchscript", "not a folder");
  EXPECT_EQ(mimik::list_rave_model_files(tree.models()).error().message,
            "Failed to read models dir: Not a directory (os error 20)");
}

// Helper networks are left out by name: "hubert_base_our", "rmvpe" and also "my_rmvpe_v2", where
// the word stands in the middle. The test is case-sensitive, so "HUBERT_x" stays in the list.
// "x.ONNX", ".onnx" and "Flute.onnx.part" fail on the suffix.
TEST(RvcModelListTest, VoiceModelsByDisplayName) {
  TransferTree tree;
  const fs::path dir = tree.models() / "rvc" / "onnx";
  for (const char* file :
       {"hubert_base_our.onnx", "rmvpe.onnx", "my_rmvpe_v2.onnx", "Electric_Guitar.onnx", "my_bass.onnx",
        "SAX_lead.onnx", "HUBERT_x.onnx", "x.ONNX", ".onnx", "Deep_Cello_2.onnx", "Flute.onnx.part"}) {
    write_file(dir / file, "");
  }
  write_file(dir / "violin_v1.onnx", std::string(1048576, 'v'));
  // The rows are sorted by the second value, the display name, byte by byte. That is why
  // "violin_v1", shown as "Violin", comes before "my_bass", shown as "my bass": capitals sort
  // before small letters.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"Deep_Cello_2", "Cello"}, {"Electric_Guitar", "Guitar"}, {"HUBERT_x", "HUBERT x"},
      {"SAX_lead", "Saxophone"}, {"violin_v1", "Violin"},       {"my_bass", "my bass"},
  };
  Json want = Json::array();
  for (const auto& [name, display] : expected) {
    // The name is a plain char pointer here. Without the string_view, == would compare addresses
    // and not characters.
    want.push_back({{"name", name},
                    {"displayName", display},
                    {"description", "RVC — Neural vocoder timbre transfer (best quality)"},
                    {"sizeMb", std::string_view(name) == "violin_v1" ? 1.0 : 0.0}});
  }
  EXPECT_EQ(json_list(rvc::list_rvc_models(tree.models())).dump(1), want.dump(1));

  struct Row {
    const char* name;
    const char* display;
  };
  // A known instrument is found anywhere in the name and in any case, even inside a longer word
  // such as "celloish", and its proper name replaces the whole text. With two instruments one
  // wins, as in "GuitarViolin". Without a match the underscores become spaces, so "Tuba_Low_1"
  // gives "Tuba Low 1".
  for (const Row& row : std::vector<Row>{{"GuitarViolin", "Guitar"},
                                         {"Trumpet_Solo", "Trumpet"},
                                         {"grand_PIANO", "Piano"},
                                         {"piano_and_flute", "Piano"},
                                         {"alto_Flute", "Flute"},
                                         {"celloish", "Cello"},
                                         {"Tuba_Low_1", "Tuba Low 1"}}) {
    EXPECT_EQ(rvc::rvc_display_name(row.name), row.display) << row.name;
  }
}

// One .tflite file yields three entries, one for each pipeline that can run it, while a .pth file
// yields one. The pipelines keep a fixed order that is not alphabetical, since "google-pro" comes
// before "google"; display names only sort the entries within a pipeline.
TEST(DdspModelListTest, PipelinesThenDisplayNames) {
  TransferTree tree;
  // 262144 bytes are a quarter of 1048576, hence 0.25 in all three rows for this file.
  write_file(tree.models() / "ddsp" / "tflite" / "Tuba.tflite", std::string(262144, 't'));
  write_file(tree.models() / "ddsp" / "torchscript" / "alto_sax.pth", "");
  // Only the small-letter "sax" is recognized, so this name is shown as it is. Its underscore
  // stays too, unlike in the RVC names.
  write_file(tree.models() / "ddsp" / "torchscript" / "Sax_Tenor.pth", "");  // tests are case-sensitive
  write_file(tree.models() / "ddsp" / "torchscript" / "violin_v2.pth", "");
  // The suffix ".pt" is not ".pth", so this file must not appear.
  write_file(tree.models() / "ddsp" / "torchscript" / "model.pt", "");
  const char* kPro = "Preprocessor (denoise, octave-shift, normalize) + Google DDSP synth";
  const char* kGoogle = "Google Magenta — TFLite + reference DDSP synth (raw input)";
  const char* kTflite = "TFLite + custom Python synth (experimental)";
  const char* kTorch = "PyTorch DDSP — 48kHz, integrated CREPE pitch extraction";
  struct Row {
    const char* name;
    const char* display;
    const char* description;
    const char* pipeline;
    double size_mb;
  };
  // Within "pytorch": "Sax_Tenor" < "Saxophone" < "Violin" byte-wise.
  const std::vector<Row> expected = {
      {"Tuba", "Tuba", kPro, "google-pro", 0.25},         {"Tuba", "Tuba", kGoogle, "google", 0.25},
      {"Sax_Tenor", "Sax_Tenor", kTorch, "pytorch", 0.0}, {"alto_sax", "Saxophone", kTorch, "pytorch", 0.0},
      {"violin_v2", "Violin", kTorch, "pytorch", 0.0},    {"Tuba", "Tuba", kTflite, "tflite", 0.25},
  };
  Json want = Json::array();
  for (const auto& row : expected) {
    want.push_back({{"name", row.name},
                    {"displayName", row.display},
                    {"description", row.description},
                    {"pipeline", row.pipeline},
                    {"sizeMb", row.size_mb}});
  }
  EXPECT_EQ(json_list(ddsp::list_ddsp_models(tree.models())).dump(1), want.dump(1));
}

TEST(TransferProgressTest, ProgressLines) {
  struct Row {
    const char* line;
    std::optional<velmora::app::tools::progress::StageProgress> expected;
  };
  // The number must fit 32 bits without a sign other than "+", and a second colon must follow it.
  // So 4294967295 is read and 4294967296 is refused. Values above 100 pass unchanged. The text
  // ends at the next colon, which turns "Step: 1" into "Step", and it may be empty. The prefix
  // must match exactly at the start of the line.
  const std::vector<Row> rows = {
      {"PROGRESS:42:Extracting features", {{"Extracting features", 42}}},
      {"PROGRESS:42:Step: 1", {{"Step", 42}}},
      {"PROGRESS:+7:x", {{"x", 7}}},
      {"PROGRESS:150:x", {{"x", 150}}},
      {"PROGRESS:007:", {{"", 7}}},
      {"PROGRESS:4294967295:max", {{"max", 4294967295}}},
      {"PROGRESS:4294967296:over", std::nullopt},
      {"PROGRESS:42", std::nullopt},
      {"PROGRESS:abc:x", std::nullopt},
      {"PROGRESS:-1:x", std::nullopt},
      {"PROGRESS:+:x", std::nullopt},
      {"PROGRESS: 4:x", std::nullopt},
      {"PROGRESS::x", std::nullopt},
      {"progress:42:x", std::nullopt},
      {" PROGRESS:42:x", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(transfer::parse_progress_line(row.line), row.expected) << row.line;
  }
}

TEST(TransferNamesTest, PlainNamesAndSourceStems) {
  struct Row {
    // This is a std::string and not a char pointer, because one row holds a zero byte that would
    // end a C string early.
    std::string name;
    bool plain;
  };
  // A plain name must stay a single path component: empty names, "." and "..", slashes and zero
  // bytes are refused. Dots alone are no reason, so "..x" is accepted. The explicit length 7 keeps
  // the bytes after the zero in the last row.
  for (const Row& row : std::vector<Row>{{"violin", true},
                                         {"..x", true},
                                         {"a b", true},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {"../violin", false},
                                         {"a/b", false},
                                         {"/", false},
                                         {std::string("vio\0lin", 7), false}}) {
    EXPECT_EQ(transfer::is_plain_name(row.name), row.plain) << row.name;
  }
  // Only the last suffix is removed, so "song.tar.gz" gives "song.tar". A leading dot starts no
  // suffix, which keeps ".hidden" whole, and ".." is left alone, while "..." loses its last dot.
  // The root has no file name and gives an empty stem.
  for (const auto& [source, stem] : std::vector<std::pair<const char*, const char*>>{{"/m/song.flac", "song"},
                                                                                     {"song.tar.gz", "song.tar"},
                                                                                     {"/m/.hidden", ".hidden"},
                                                                                     {"/m/...", ".."},
                                                                                     {"/m/..", ".."},
                                                                                     {"/", ""}}) {
    EXPECT_EQ(transfer::source_stem(source), stem) << source;
  }
}

TEST(TransferNamesTest, LocalTimestamp) {
  constexpr auto kSecond = velmora::app::tools::StampPrecision::Second;
  // The time point is made from local time and written back in local time, so the expected digits
  // do not depend on the machine's time zone. Single digits are padded: month 3 becomes "03".
  EXPECT_EQ(velmora::app::tools::local_time_stamp(transfer_test::local_time(2025, 3, 2, 14, 5, 9), kSecond),
            "20250302_140509");
  EXPECT_EQ(velmora::app::tools::local_time_stamp(transfer_test::local_time(2025, 1, 1, 9, 0, 0), kSecond),
            "20250101_090000");
}

// A reservation holds its name for as long as the object lives, even though no file has been
// written yet. A taken name gets "_2", "_3" and so on before the suffix.
TEST(TransferNamesTest, OutputNamesAreReservedPerCall) {
  test_support::TempDir dir;
  const fs::path wanted = dir / "song_violin_20250302_140509.wav";
  {
    // Both reservations must be alive together, otherwise the second call could get the plain name
    // again. The block ends their lives before the next step.
    auto first = transfer::reserve_output_path(wanted);
    auto second = transfer::reserve_output_path(wanted);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path(), wanted);
    EXPECT_EQ(second->path(), dir / "song_violin_20250302_140509_2.wav");
  }
  // Released names are free again unless a file holds them (a dangling link does).
  write_file(wanted, "written");
  // The link leads nowhere, so a check that follows links would call this name free. It has to
  // count as taken, which moves the result on to "_3".
  fs::create_symlink(dir / "gone", dir / "song_violin_20250302_140509_2.wav");
  EXPECT_EQ(transfer::reserve_output_path(wanted)->path(), dir / "song_violin_20250302_140509_3.wav");

  // Many calls at once: every one gets a name of its own.
  std::vector<std::thread> threads;
  // The lock guards only the two containers. It is taken after the reservation, so the eight
  // reserve calls can really overlap.
  std::mutex mutex;
  std::set<fs::path> names;
  // Keeping the reservations here is essential. If one were released when its thread ended, a
  // later thread could get the same name, and the set would hold fewer than eight.
  std::vector<transfer::OutputReservation> held;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = transfer::reserve_output_path(dir / "x.wav");
      std::lock_guard lock(mutex);
      // The path is copied into the set before the reservation is moved away on the next line.
      names.insert(r->path());
      held.push_back(std::move(*r));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(names.contains(dir / "x.wav"));
  // With eight callers and no files in the way, the names run from "x.wav" through "x_2.wav" to
  // "x_8.wav", without gaps.
  EXPECT_TRUE(names.contains(dir / "x_8.wav"));
}

TEST(DdspConfigTest, ConfigurationMatch) {
  struct Row {
    const char* name;
    std::vector<std::string> dev_configs;   // in ../../../tools/model-tools/ddsp_tt/configs
    std::vector<std::string> work_configs;  // in tools/model-tools/ddsp_tt/configs
    std::string model;
    std::optional<std::string> expected;  // "dev/<file>" or "work/<file>"
  };
  // A configuration matches when the model name begins with the file's stem, or when the stem
  // begins with the first six bytes of the model name. "violin_v2" begins with "violin";
  // "sax_alto" begins with "sax_al". An exact stem wins over a shorter one, as "trumpet_v2.yaml"
  // does over "trumpet_v.yaml". An empty stem is the beginning of any name.
  const std::vector<Row> rows = {
      {"begins with the stem", {}, {"violin.yaml", "sax_alto.yaml"}, "violin_v2", "work/violin.yaml"},
      {"the stem begins with six bytes", {}, {"violin.yaml", "sax_alto.yaml"}, "sax_al", "work/sax_alto.yaml"},
      {"neither", {}, {"violin.yaml", "sax_alto.yaml"}, "cello", std::nullopt},
      {"own file first", {}, {"trumpet_v.yaml", "trumpet_v2.yaml"}, "trumpet_v2", "work/trumpet_v2.yaml"},
      {"a bare .yaml matches everything", {}, {".yaml"}, "cello", "work/.yaml"},
      {"every trailing .yaml goes", {}, {"horn.yaml.yaml"}, "horn_1", "work/horn.yaml.yaml"},
      {"only .yaml files", {}, {"flute.yml", "flute.json"}, "flute", std::nullopt},
      {"development tree first", {"oboe.yaml"}, {"oboe.yaml"}, "oboe", "dev/oboe.yaml"},
      {"passes on to the next folder", {"viola.yaml"}, {"oboe_d.yaml"}, "oboe_d", "work/oboe_d.yaml"},
      // Six bytes of "saxéé" end inside the second "é": the prefix is "saxé".
      {"six bytes cut at a character boundary", {}, {"saxéx.yaml"}, "saxéé", "work/saxéx.yaml"},
      {"short names compare whole", {}, {"tubas.yaml"}, "tub", "work/tubas.yaml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransferTree tree;
    for (const auto& f : row.dev_configs) write_file(tree.tools(true) / "ddsp_tt/configs" / f, "");
    for (const auto& f : row.work_configs) write_file(tree.tools(false) / "ddsp_tt/configs" / f, "");
    const auto found = ddsp::find_ddsp_config(tree.roots(), row.model);
    std::optional<std::string> got;
    if (found) {
      // The path found through the development tree keeps its "../../../" spelling, so the
      // comparison is built from work() and not from tools(true), which names the same folder
      // differently.
      const bool dev = found->parent_path() == tree.work() / "../../../tools/model-tools/ddsp_tt/configs";
      got = std::string(dev ? "dev/" : "work/") + found->filename().string();
      EXPECT_TRUE(found->is_absolute());
    }
    EXPECT_EQ(got, row.expected);
  }
  // "é" takes two bytes, so "saxéé" is seven bytes long. Cutting at six would split the last
  // character, and the prefix falls back to the five bytes of "saxé".
  EXPECT_EQ(ddsp::utf8_prefix("saxéé", 6), "saxé");
  EXPECT_EQ(ddsp::utf8_prefix("violin_v2", 6), "violin");
  EXPECT_EQ(ddsp::trim_yaml_suffix("a.yaml.yaml"), "a");
}

TEST(DdspPreStepsTest, FirstStageFlags) {
  using ddsp::PreSteps;
  struct Row {
    const char* name;
    std::optional<PreSteps> steps;
    std::vector<std::string> flags;
  };
  // Having no steps at all and having steps with nothing set are different: the first gives the
  // single flag "--all", the second names all five. Only an explicit false removes a flag, so an
  // absent member counts as on. With everything off the list is empty and does not fall back to
  // "--all".
  const std::vector<Row> rows = {
      {"no steps", std::nullopt, {"--all"}},
      {"all absent", PreSteps{}, {"--denoise", "--normalize", "--octave-shift", "--pitch-correct", "--deess"}},
      {"denoise off", PreSteps{.denoise = false}, {"--normalize", "--octave-shift", "--pitch-correct", "--deess"}},
      {"all off", PreSteps{false, false, false, false, false}, {}},
      {"only de-essing", PreSteps{false, false, false, false, true}, {"--deess"}},
  };
  for (const auto& row : rows) EXPECT_EQ(ddsp::pre_step_flags(row.steps), row.flags) << row.name;

  // As the command reads them: unknown keys pass, null is absent, other kinds fail.
  auto read = common::json::decode<std::optional<PreSteps>>(
      Json::parse(R"({"denoise": false, "octaveShift": null, "extra": 1})"));
  // Two layers are checked: that decoding succeeded, and that the optional it returned holds a
  // value. Both are needed before the members are read.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->denoise, false);
  EXPECT_EQ((*read)->octave_shift, std::nullopt);
  // A wrong kind is an error both for a member, here text for a boolean, and for the whole value
  // on the next line. Neither is quietly treated as absent.
  EXPECT_FALSE(common::json::decode<std::optional<PreSteps>>(Json::parse(R"({"deess": "yes"})")));
  EXPECT_FALSE(common::json::decode<std::optional<PreSteps>>(Json("all")));
}

}  // namespace
