// The mimik transfer on TorchScript modules made at test time by Debian's
// python3-torch, with inputs made by sox and outputs checked by soxi,
// libsndfile and a numpy transcription of the sample arithmetic.

#include <gtest/gtest.h>

#include <c10/core/GradMode.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "audio_oracle.h"
#include "test_support/invoke.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
#include "test_support/wav_builder.h"
#include "tools/mimik/mimik_audio.h"
#include "tools/mimik/mimik_transfer.h"
#include "transfer_tree.h"

namespace {

namespace fs = std::filesystem;
namespace mimik = velmora::app::tools::mimik;
using common::Json;
using test_support::read_file;
using test_support::write_file;
using transfer_test::TransferTree;
using transfer_test::tree_of;

// Every module the tests load, by file name.
constexpr const char* kMakeModules = R"PY(import sys, torch
out = sys.argv[1]

def save(name, cls):
    torch.jit.script(cls()).save(out + "/" + name + ".ts")

class Identity(torch.nn.Module):
    def forward(self, x):
        return x
class Gain2(torch.nn.Module):
    def forward(self, x):
        return x * 2.0
class Gain4(torch.nn.Module):
    def forward(self, x):
        return x * 4.0
class TwoChannels(torch.nn.Module):  # [1, 2, n]: the first channel is the input
    def forward(self, x):
        return torch.cat([x, -x], dim=1)
class Flat(torch.nn.Module):  # [n]
    def forward(self, x):
        return x.reshape(-1)
class TwoRows(torch.nn.Module):  # [2, n]
    def forward(self, x):
        return torch.cat([x.reshape(1, -1), x.reshape(1, -1) * 0.5], dim=0)
class Half(torch.nn.Module):
    def forward(self, x):
        return x[:, :, : x.shape[2] // 2]
class GradProbe(torch.nn.Module):  # tells whether gradients are recorded
    def forward(self, x):
        if torch.is_grad_enabled():
            return x * 3.0
        return x
class Raising(torch.nn.Module):
    def forward(self, x):
        if x.numel() > 0:
            raise RuntimeError("the model refused its input")
        return x
class Pair(torch.nn.Module):
    def forward(self, x):
        return (x, x)
class Sparse(torch.nn.Module):
    def forward(self, x):
        return x.reshape(-1).to_sparse()
class Shaper(torch.nn.Module):  # [1, 2, n] of a fixed filter bank, peaks above 1
    def __init__(self):
        super().__init__()
        torch.manual_seed(11)
        self.conv = torch.nn.Conv1d(1, 2, 9, padding=4)
    def forward(self, x):
        return torch.tanh(self.conv(x) * 4.0) * 1.5

class AllNan(torch.nn.Module):
    def forward(self, x):
        return x * float("nan")
class OneInfinite(torch.nn.Module):  # the last sample infinite, the others as they came
    def forward(self, x):
        return torch.cat([x[:, :, :-1], torch.full_like(x[:, :, -1:], float("inf"))], dim=2)
class Empty(torch.nn.Module):  # [1, 1, 0]
    def forward(self, x):
        return x[:, :, :0]
class OneSample(torch.nn.Module):  # [1, 1, 1]
    def forward(self, x):
        return x[:, :, :1]

for name, cls in [("identity", Identity), ("gain2", Gain2), ("gain4", Gain4), ("two_channels", TwoChannels), ("flat", Flat),
                  ("two_rows", TwoRows), ("half", Half), ("grad_probe", GradProbe), ("raising", Raising),
                  ("pair", Pair), ("sparse", Sparse), ("shaper", Shaper), ("all_nan", AllNan),
                  ("one_infinite", OneInfinite), ("empty", Empty), ("one_sample", OneSample)]:
    save(name, cls)
)PY";

// Each test gets its own tree, while modules_ names a folder that every test process shares. Tests
// therefore copy modules out of it with add_model and must not change anything in it. A test
// usually makes a source with sox, installs a module with add_model, then calls transfer, whose
// fixed clock makes the output's file name predictable.
class MimikTest : public ::testing::Test {
 protected:
  // The modules are made once per build tree (each test case is a process
  // of its own, and importing torch takes seconds): a folder named after
  // the maker script's text, filled elsewhere and renamed into place.
  static void SetUpTestSuite() {
    const std::string script = kMakeModules;
    // The hash covers the script's text only. Editing a module above leads to a new folder, so
    // modules of the earlier text are not picked up. Changing how random_bytes.ts is made below
    // does not change the name, and a folder that already exists would still be used.
    modules_ = test_support::binary_dir() / "test-cache" /
               ("rave-modules-" + std::to_string(std::hash<std::string>{}(script)));
    if (fs::exists(modules_ / "random_bytes.ts")) return;
    // Made beside its place (one file system, so the rename is atomic).
    const fs::path made = modules_.parent_path() / (".making-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by a run that died half-way may already have this
    // name.
    fs::remove_all(made);
    fs::create_directories(made);
    write_file(made / "make.py", script);
    auto r = test_support::run({"/usr/bin/python3", (made / "make.py").string(), made.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The fixed seed gives the same 4096 bytes in every run, so the model that must fail to load
    // is always the same file.
    std::mt19937 random(7);
    std::string bytes(4096, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    write_file(made / "random_bytes.ts", bytes);  // written last: it marks a whole folder
    std::error_code ec;
    // Renaming onto a folder that already holds files fails. The error_code overload turns that
    // into a value instead of an exception, so the process that lost the race carries on with the
    // winner's folder. The remove_all after it then clears the loser's copy, and finds nothing to
    // do when the rename worked.
    fs::rename(made, modules_, ec);  // another process may have been first: its folder serves
    fs::remove_all(made, ec);
    ASSERT_TRUE(fs::exists(modules_ / "random_bytes.ts")) << ec.message();
  }

  // Puts a module into the models folder under `name`, with an optional side file.
  void add_model(const std::string& module, const std::string& name, std::optional<std::string> side = {}) {
    const fs::path dir = tree.models() / "rave" / "torchscript";
    // Tests install several modules in turn under one name such as "violin". Without
    // overwrite_existing the second copy would throw.
    fs::copy_file(modules_ / (module + ".ts"), dir / (name + ".ts"), fs::copy_options::overwrite_existing);
    // Without `side` nothing is written and nothing is removed, so a side file from an earlier
    // call with the same name stays in force.
    if (side) write_file(dir / (name + ".meta.json"), *side);
  }

  // A source made by sox: `args` after the output's format options.
  fs::path sox(const std::string& name, std::vector<std::string> format, std::vector<std::string> effect) {
    const fs::path path = tree.root() / "sources" / name;
    fs::create_directories(path.parent_path());
    // "-n" stands for an empty input, so the format options that follow describe the output file.
    // For example, format {"-r", "48000"} and effect {"synth", "0.01", "sine", "440"} run as: sox
    // -n -r 48000 <path> synth 0.01 sine 440.
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path.string());
    argv.insert(argv.end(), effect.begin(), effect.end());
    auto r = test_support::run(argv);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }

  // Runs the transfer directly in this process, without the router. That is what lets tests look
  // at this thread's gradient mode and limit this process's file size around the call. The fixed
  // time becomes the stamp 20250302_140509 in the output's name.
  common::Result<Json> transfer(const fs::path& source, const std::string& model) {
    return mimik::mimik_transfer(tree.roots(), {.source_path = source.string(), .model_name = model, .now = when()});
  }

  // 14:05:09 on 2 March 2025, local time.
  static std::chrono::system_clock::time_point when() { return transfer_test::local_time(2025, 3, 2, 14, 5, 9); }

  static fs::path modules_;
  TransferTree tree;
};

// Set by SetUpTestSuite before the suite's first test, and only read after that.
fs::path MimikTest::modules_;

// Turns soxi's "Key : value" lines into a map. Callers read it with at(), so a key that soxi did
// not print throws and fails the test instead of comparing against an empty string.
std::map<std::string, std::string> soxi(const fs::path& file) {
  auto r = test_support::run({"soxi", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The first colon splits the line, so a value with colons of its own, such as a duration,
    // stays whole. Lines without a colon, blank ones among them, are skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Strips spaces only. A string of nothing but spaces becomes empty: the first erase removes
    // everything, and npos + 1 wraps to 0 in the second.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    out[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return out;
}

TEST(MimikAudioTest, ResamplingMixingAndPeaks) {
  struct Row {
    const char* name;
    std::vector<float> in;
    std::uint32_t from;
    std::uint32_t to;
    std::vector<float> out;
  };
  // With ratio = from / to, the result has floor(n / ratio) samples and sample i is read at
  // position i * ratio between its two neighbours. From 30000 to 40000 the ratio is 0.75, so 3
  // samples give 4, at positions 0, 0.75, 1.5 and 2.25. The last lies past the final input sample
  // and holds its value, 0.6. Halving gives floor(3 / 2) = 1 sample.
  const std::vector<Row> rows = {
      {"3 samples halved", {0.1f, 0.2f, 0.3f}, 48000, 24000, {0.1f}},
      {"3 samples doubled", {0.0f, 0.5f, 1.0f}, 24000, 48000, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}},
      {"equal rates copy", {0.3f, -2.0f, 7.0f}, 44100, 44100, {0.3f, -2.0f, 7.0f}},
      {"a third more", {0.0f, 0.3f, 0.6f}, 30000, 40000, {0.0f, 0.225f, 0.45f, 0.6f}},
      {"nothing in", {}, 44100, 48000, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = mimik::resample_linear(row.in, row.from, row.to);
    ASSERT_EQ(got.size(), row.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], row.out[i]) << i;
  }
  // Five samples in two channels end in an incomplete frame. Its single sample is still divided by
  // the full channel count, 5 / 2 = 2.5, and is not dropped.
  EXPECT_EQ(mimik::mix_to_mono(std::vector<float>{1, 2, 3, 4, 5}, 2), (std::vector<float>{1.5f, 3.5f, 2.5f}));
  EXPECT_EQ(mimik::mix_to_mono(std::vector<float>{3, 6, 9}, 3), (std::vector<float>{6.0f}));
  // The peak is the largest magnitude, so -2 counts as 2. NaN is passed over, and input of nothing
  // but NaN has a peak of 0. The peak therefore cannot reveal a NaN output, which the transfer
  // reports as an error of its own.
  EXPECT_EQ(mimik::peak_of(std::vector<float>{0.5f, NAN, -2.0f, 1.0f}), 2.0f);
  EXPECT_EQ(mimik::peak_of(std::vector<float>{NAN}), 0.0f);
  // Each sample is divided by the given peak and multiplied by 0.95: 2 / 2 * 0.95 = 0.95 and -1 /
  // 2 * 0.95 = -0.475.
  EXPECT_EQ(mimik::normalize_peak(std::vector<float>{2.0f, -1.0f, 0.5f}, 2.0f),
            (std::vector<float>{0.95f, -0.475f, 0.2375f}));
}

TEST_F(MimikTest, EveryModuleShape) {
  // ±0.5 square waves at the model's own rate: nothing is resampled.
  const fs::path half = sox("song.wav", {"-r", "48000", "-c", "1", "-b", "32", "-e", "float"},
                            {"synth", "0.01", "square", "1000", "vol", "0.5"});
  // The expected samples are computed from what libsndfile reads out of the source, not from an
  // ideal ±0.5, so whatever sox really wrote is the reference.
  const auto inputs = separation_test::read_with_libsndfile({half});
  struct Row {
    const char* module;
    fs::path source;
    std::size_t output_samples;
    std::function<std::vector<float>(const std::vector<float>&)> expected;
  };
  // ±0.5 × k, exactly.
  const auto scaled = [](float k) {
    return [k](const std::vector<float>& x) {
      std::vector<float> y;
      for (float v : x) y.push_back(v * k);
      return y;
    };
  };
  // The rows pin how an output's shape becomes one channel. From [1, 2, n] only the first channel
  // is kept, so two_channels gives 480 samples and its inverted second channel is dropped. A [2,
  // n] tensor is flattened row after row, so two_rows gives 960. The source has 0.01 s * 48000 =
  // 480 samples.
  const std::vector<Row> rows = {
      {"identity", half, 480, scaled(1.0f)},
      {"two_channels", half, 480, scaled(1.0f)},
      {"flat", half, 480, scaled(1.0f)},
      {"two_rows", half, 960,
       [](const std::vector<float>& x) {
         std::vector<float> y = x;
         for (float v : x) y.push_back(v * 0.5f);
         return y;
       }},
      {"half", half, 240, [](const std::vector<float>& x) { return std::vector<float>(x.begin(), x.begin() + 240); }},
      {"grad_probe", half, 480, scaled(1.0f)},  // gradients were off
      {"gain2", half, 480, scaled(2.0f)},       // a peak of exactly 1.0 stays
      {"gain4", half, 480,                      // a peak of 2.0: every sample the model gave × 0.475
       [](const std::vector<float>& x) {
         std::vector<float> y;
         // The order of the operations matters, since the samples are compared for exact equality
         // below. Multiplying by 1.9 in one step could round differently. For a sample of 0.5 this
         // gives 0.5 * 4 / 2 * 0.95 = 0.95.
         for (float v : x) y.push_back(v * 4.0f / 2.0f * 0.95f);
         return y;
       }},
  };
  std::vector<fs::path> outputs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.module);
    // Every row installs its module under the same name and so replaces the one before. A transfer
    // has to load the file as it is now, or a later row would get an earlier module's output.
    add_model(row.module, "violin");
    // Gradient mode belongs to the thread. It has to be on before the call, or the check after it
    // would prove nothing. During the call it must be off: grad_probe would otherwise answer its
    // input times 3.
    ASSERT_TRUE(c10::GradMode::is_enabled());
    auto reply = transfer(row.source, "violin");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(c10::GradMode::is_enabled());  // restored on this thread
    const std::string stem = row.source.stem().string();
    const fs::path out = tree.mimik() / (stem + "_violin_20250302_140509.wav");
    // durationMs is measured while the transfer runs, so it is taken from the reply itself. Every
    // other field has a fixed expected value.
    EXPECT_EQ(reply->dump(), Json({{"outputPath", out.string()},
                                   {"modelName", "violin"},
                                   {"sourcePath", row.source.string()},
                                   {"sampleRate", 48000},
                                   {"durationMs", reply->at("durationMs")},
                                   {"inputSamples", 480},
                                   {"outputSamples", row.output_samples}})
                                 .dump());
    // Each row would write the same file name. Moving the finished file away keeps the name free,
    // so the next transfer does not get a "_2" suffix, and the module's name in front keeps the
    // collected files apart. They are then read together in one call.
    const fs::path kept = tree.root() / "outputs" / (std::string(row.module) + "_" + stem + ".wav");
    fs::create_directories(kept.parent_path());
    fs::rename(out, kept);
    outputs.push_back(kept);
  }
  const auto got = separation_test::read_with_libsndfile(outputs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(outputs[i].filename().string());
    const auto& audio = got.at(outputs[i]);
    EXPECT_EQ(audio.rate, 48000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.subtype, "FLOAT");
    // Exact equality of floats works here because the rate never changes, so no interpolation
    // takes place, and the expected values repeat the same float steps.
    EXPECT_EQ(audio.samples, rows[i].expected(inputs.at(rows[i].source).samples));
  }
  const auto info = soxi(outputs[0]);
  EXPECT_EQ(info.at("Channels"), "1");
  EXPECT_EQ(info.at("Sample Rate"), "48000");
  EXPECT_EQ(info.at("Sample Encoding"), "32-bit Floating Point PCM");
}

TEST_F(MimikTest, StereoAt44100MatchesPythonOnTheSameModule) {
  // The same arithmetic in numpy (channel mean, np.interp both ways, the
  // peak scaled to 0.95) around the same module run by Python's torch.
  const char* oracle = R"PY(import sys, numpy as np, soundfile as sf, torch
x, a = sf.read(sys.argv[1], dtype="float32", always_2d=True)
y, b = sf.read(sys.argv[2], dtype="float32")
module = torch.jit.load(sys.argv[3])
mono = ((x[:, 0] + x[:, 1]) / np.float32(2)).astype(np.float32)
def resample(s, fr, to):
    if fr == to:
        return s.copy()
    ratio = fr / to
    count = int(len(s) / ratio)
    pos = ratio * np.arange(count, dtype=np.float64)
    return np.interp(pos, np.arange(len(s), dtype=np.float64), s.astype(np.float64)).astype(np.float32)
with torch.no_grad():
    out = module(torch.from_numpy(resample(mono, a, 48000)).reshape(1, 1, -1))
if out.dim() == 3 and out.shape[1] > 1:
    out = out.select(1, 0)
out = out.reshape(-1).numpy().astype(np.float32)
want = resample(out, 48000, a)
peak = np.max(np.abs(want))
if peak > 1:
    want = (want / np.float32(peak) * np.float32(0.95)).astype(np.float32)
print(len(out), len(want), len(y), b, float(peak), float(np.max(np.abs(want - y))) if len(y) == len(want) else -1)
)PY";
  write_file(tree.root() / "oracle.py", oracle);
  // 0.2 s at 44100 Hz is 8820 frames. The two channels carry different tones, so a mix that took
  // only one of them would differ from the oracle's mean.
  const fs::path source = sox("song.wav", {"-r", "44100", "-c", "2", "-b", "16"},
                              {"synth", "0.2", "sine", "440", "sine", "1234", "vol", "0.7"});
  struct Row {
    const char* module;
    bool scaled;  // the output's peak was above 1
  };
  // identity stays below a peak of 1 and is written unscaled, while shaper can reach 1.5 and takes
  // the path that scales to 0.95. The oracle's own peak is compared with `scaled` below, so a row
  // that stopped covering its path would fail.
  for (const Row& row : {Row{"identity", false}, Row{"shaper", true}}) {
    SCOPED_TRACE(row.module);
    add_model(row.module, "violin", R"({"sample_rate": 48000, "description": "strings"})");
    auto reply = transfer(source, "violin");
    ASSERT_TRUE(reply) << reply.error().message;
    const fs::path out = tree.mimik() / "song_violin_20250302_140509.wav";
    EXPECT_EQ(reply->at("outputPath"), out.string());
    EXPECT_EQ(reply->at("sampleRate"), 44100);
    EXPECT_EQ(reply->at("inputSamples"), 8820);
    // outputSamples counts what the model gave at 48000 Hz, before the way back to the source's
    // rate. The file itself holds 9600 / (48000 / 44100) = 8820 samples, which is checked through
    // the oracle further down.
    EXPECT_EQ(reply->at("outputSamples"), 9600);  // 8820 / (44100 / 48000)
    const auto info = soxi(out);
    EXPECT_EQ(info.at("Channels"), "1");
    EXPECT_EQ(info.at("Sample Rate"), "44100");
    EXPECT_EQ(info.at("Sample Encoding"), "32-bit Floating Point PCM");

    // The oracle gets the source, the file just written and the module straight from the shared
    // folder, and repeats the whole calculation by itself.
    auto r = test_support::run({"/usr/bin/python3", (tree.root() / "oracle.py").string(), source.string(), out.string(),
                                (modules_ / (std::string(row.module) + ".ts")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream fields(r.out);
    std::size_t model_count = 0, want_count = 0, got_count = 0;
    int rate = 0;
    double peak = 0, max_diff = -1;
    // The order has to match the oracle's print: model samples, wanted samples, samples in the
    // file, rate, peak before scaling, largest difference.
    fields >> model_count >> want_count >> got_count >> rate >> peak >> max_diff;
    EXPECT_EQ(model_count, 9600u);
    EXPECT_EQ(got_count, want_count);
    EXPECT_EQ(got_count, 8820u);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(peak > 1.0, row.scaled) << peak;
    // The oracle prints -1 when the lengths differ. Without this lower bound, that value would
    // pass the check for a small difference.
    EXPECT_GE(max_diff, 0.0);
    EXPECT_LE(max_diff, 1e-6);
    // Both rows write the same name, so the file has to go before the next transfer or that one
    // would get a suffixed name.
    fs::remove(out);
  }
}

TEST_F(MimikTest, FailuresLeaveNoFile) {
  const fs::path source = sox("song.wav", {"-r", "48000", "-c", "1", "-b", "16"}, {"synth", "0.01", "sine", "440"});
  write_file(tree.root() / "sources/notes.txt", "not audio at all");
  {  // A WAV file that claims a million frames a second.
    namespace wav = test_support::wav;
    const auto bytes = wav::riff(
        {wav::fmt_chunk({.channels = 1, .rate = 1000000}), wav::data_chunk(std::vector<std::uint8_t>(200, 0x10))});
    write_file(tree.root() / "sources/fast.wav", bytes);
  }
  // This module really exists one folder above torchscript, so "../outside" leads to a loadable
  // file. Its "Model not found" error therefore shows that the name is refused, not that the file
  // is absent.
  fs::create_directories(tree.models() / "rave");
  fs::copy_file(modules_ / "identity.ts", tree.models() / "rave" / "outside.ts");
  add_model("random_bytes", "noise");
  add_model("raising", "raising");
  add_model("pair", "pair");
  add_model("sparse", "sparse");
  add_model("all_nan", "all_nan");
  add_model("one_infinite", "one_infinite");
  add_model("empty", "empty");
  add_model("one_sample", "one_sample", R"({"sample_rate": 96000})");
  // Also used by the missing source row. That row expects the source's error, so it pins that a
  // missing source is reported ahead of a bad model rate.
  add_model("identity", "rate0", R"({"sample_rate": 0})");
  add_model("identity", "rate_huge", R"({"sample_rate": 800000})");
  const std::string root = tree.models().string();
  struct Row {
    const char* name;
    fs::path source;
    std::string model;
    std::string prefix;  // the error begins with it
    std::string holds;   // and holds this
  };
  // Some rows join two faults to fix which one is reported. The undecodable source and the one
  // with too high a rate are both paired with "raising", whose own error would appear if the model
  // ran first. Prefixes that spell out a whole message also pin its numbers, such as 480 of 480
  // samples.
  const std::vector<Row> rows = {
      {"missing source", tree.root() / "sources/none.wav", "rate0",
       "Source file not found: " + (tree.root() / "sources/none.wav").string(), ""},
      {"missing model", source, "cello", "Model not found: cello. Available models in: " + root, ""},
      {"a name that leaves the folder", source, "../outside",
       "Model not found: ../outside. Available models in: " + root, ""},
      {"random bytes", source, "noise", "Failed to load RAVE model: ", ""},
      {"a module that raises", source, "raising", "RAVE inference failed: ", "the model refused its input"},
      {"a tuple instead of a tensor", source, "pair", "RAVE inference failed: ", "Tuple"},
      {"a tensor that cannot be reshaped", source, "sparse", "Task failed: ", "sparse"},
      // 0.01 s at 48000 Hz: 480 samples, the model's rate too.
      {"NaN output", source, "all_nan", "RAVE inference failed: the output holds NaN or infinity (480 of 480 samples)",
       ""},
      {"one infinite sample", source, "one_infinite",
       "RAVE inference failed: the output holds NaN or infinity (1 of 480 samples)", ""},
      {"no samples", source, "empty", "RAVE inference failed: the output holds no samples", ""},
      // 960 samples at the model's 96000 Hz in, one out: half a sample at 48000 Hz.
      {"too short for the source's rate", source, "one_sample",
       "RAVE inference failed: the output (1 samples at 96000 Hz) is shorter than one sample at 48000 Hz", ""},
      {"model rate 0", source, "rate0", "Invalid sample rate: 0", ""},
      {"model rate above 768000", source, "rate_huge", "Invalid sample rate: 800000", ""},
      {"not audio", tree.root() / "sources/notes.txt", "raising", "Unsupported audio format: ", ""},
      {"source rate above 768000", tree.root() / "sources/fast.wav", "raising", "Invalid sample rate: 1000000", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = transfer(row.source, row.model);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(row.prefix)) << r.error().message;
    // An empty `holds` is found at position 0 of any string, so rows without a second text pass
    // here.
    EXPECT_NE(r.error().message.find(row.holds), std::string::npos) << r.error().message;
    // Gradient mode has to come back on failing paths too, including the one where the module
    // throws in the middle of the forward call.
    EXPECT_TRUE(c10::GradMode::is_enabled());
    EXPECT_EQ(tree_of(tree.mimik()), std::vector<std::string>{});
  }
}

TEST_F(MimikTest, DamagedSourcesDecodeWhatTheyCan) {
  // Random bytes over the middle of an MP3 (the decoder reports malformed
  // packet data there) and a WAV cut off inside its data: both are decoded
  // as far as they go, as FFmpeg's own command line decodes them.
  const fs::path mp3 = sox("broken.mp3", {"-r", "44100", "-c", "2"}, {"synth", "1", "sine", "440"});
  const fs::path wav = sox("cut.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "0.5", "sine", "440"});
  {
    std::string bytes = read_file(mp3);
    std::mt19937 random(3);
    // Overwrites 600 bytes from the middle on, so the file's beginning and end stay as sox wrote
    // them. The fixed seed makes the damage the same in every run.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i) bytes[i] = static_cast<char>(random());
    write_file(mp3, bytes);
    // A stereo 16-bit frame takes 4 bytes, and 1001 = 250 * 4 + 1, so the cut falls inside a
    // frame. The header still states the full length.
    fs::resize_file(wav, fs::file_size(wav) - 1001);
  }
  add_model("identity", "violin", R"({"sample_rate": 44100})");  // nothing is resampled
  for (const fs::path& source : {mp3, wav}) {
    SCOPED_TRACE(source.filename().string());
    auto decoded = test_support::run({"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-f", "f32le", "-"});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    // Confirms that the random bytes really produced a decoding error. Otherwise the MP3 could
    // pass as an undamaged file. No such message is required for the shortened WAV.
    if (source == mp3) {
      EXPECT_NE(decoded.err.find("Invalid data found"), std::string::npos) << decoded.err;
    }
    // ffmpeg writes interleaved 32-bit floats, so a stereo frame is 2 * 4 = 8 bytes.
    const std::uint64_t frames = decoded.out.size() / 8;
    // With no frames at all, the comparisons below could hold as 0 against 0.
    ASSERT_GT(frames, 0u);

    auto reply = transfer(source, "violin");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->at("inputSamples"), frames);
    EXPECT_EQ(reply->at("outputSamples"), frames);
    const std::string out = reply->at("outputPath").get<std::string>();
    EXPECT_EQ(soxi(out).at("Sample Rate"), "44100");
    // Checks the sample count in the file as well, not just the one the reply claims.
    EXPECT_EQ(test_support::run({"soxi", "-s", out}).out, std::to_string(frames) + "\n");
  }
}

TEST_F(MimikTest, AFailedWriteLeavesNoPartialFile) {
  // One second of mono float samples is 48000 * 4 = 192000 bytes, well over the limit of 65536 set
  // below.
  const fs::path source = sox("song.wav", {"-r", "48000", "-c", "1", "-b", "16"}, {"synth", "1", "sine", "440"});
  add_model("identity", "violin");
  fs::create_directories(tree.mimik());
  // Files of this process may not outgrow 64 KiB for the call: the 188 KiB
  // output fails half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, but could not undo a lowered hard limit.
  rlimit small = before;
  small.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers this call alone and is lifted before any assertion, since a failing ASSERT
  // leaves the test at once and would keep the limit for the rest of the process. With SIGXFSZ
  // ignored, a write past the limit returns an error instead of ending the process.
  auto r = transfer(source, "violin");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(r);
  // The failure may surface while samples are written or when the file is finished, so either
  // message is accepted.
  EXPECT_TRUE(r.error().message.starts_with("Failed to write sample: ") ||
              r.error().message.starts_with("Failed to finalize WAV: "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("File too large"), std::string::npos) << r.error().message;
  EXPECT_EQ(tree_of(tree.mimik()), std::vector<std::string>{});
}

TEST_F(MimikTest, CallsInTheSameSecondWriteTheirOwnFiles) {
  const fs::path source = sox("song.wav", {"-r", "48000", "-c", "1", "-b", "16"}, {"synth", "0.05", "sine", "440"});
  add_model("identity", "violin");
  // std::launch::async gives each call a thread of its own. Both lambdas capture by reference, so
  // the futures have to be finished before `source` goes out of scope, which the two get() calls
  // see to.
  auto call = [&] { return std::async(std::launch::async, [&] { return transfer(source, "violin"); }); };
  // Both calls are started before either result is fetched. Calling get() on the first straight
  // away would run them one after the other.
  auto a = call();
  auto b = call();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Either call may win the plain name, so the two paths are compared as a set.
  EXPECT_EQ((std::set<std::string>{ra->at("outputPath"), rb->at("outputPath")}),
            (std::set<std::string>{(tree.mimik() / "song_violin_20250302_140509.wav").string(),
                                   (tree.mimik() / "song_violin_20250302_140509_2.wav").string()}));
  EXPECT_EQ(tree_of(tree.mimik()),
            (std::vector<std::string>{"song_violin_20250302_140509.wav", "song_violin_20250302_140509_2.wav"}));
}

TEST_F(MimikTest, ThroughTheCommands) {
  const fs::path source = sox("take.flac", {"-r", "44100", "-c", "2"}, {"synth", "0.1", "sine", "330"});
  add_model("identity", "violin", R"({"description": "Bowed", "latent_dims": 8})");
  // None of these requests carries an id, so the replies are matched by position below. The source
  // path is pasted into the JSON text unescaped and therefore must not contain quotes or
  // backslashes.
  const std::string requests = R"({"cmd": "list_rave_models"})"
                               "\n"
                               R"({"cmd": "get_mimik_output_dir"})"
                               "\n"
                               R"({"cmd": "local_mimik_transfer", "args": {"sourcePath": ")" +
                               source.string() +
                               R"(", "modelName": "violin"}})"
                               "\n"
                               R"({"cmd": "local_mimik_transfer", "args": {"sourcePath": ")" +
                               source.string() +
                               R"(", "modelName": "cello"}})"
                               "\n"
                               R"({"cmd": "local_mimik_transfer", "args": {"sourcePath": 7, "modelName": "cello"}})"
                               "\n";
  // The program finds its models through tree but writes its outputs under the home folder inside
  // invoke_root, so the two folders are checked separately.
  test_support::TempDir invoke_root;
  auto session = test_support::invoke_program(requests, invoke_root.path(), {}, tree.work());
  ASSERT_EQ(session.lines.size(), 5u) << session.log;
  const double size_mb = static_cast<double>(fs::file_size(tree.models() / "rave/torchscript/violin.ts")) / 1048576.0;
  // The side file names no sample rate, so the list shows the default of 48000, while the
  // description and latent dimensions come from the file.
  EXPECT_EQ(session.lines[0], Json({{"ok",
                                     {{"success", true},
                                      {"data", Json::array({{{"name", "violin"},
                                                             {"filename", "violin.ts"},
                                                             {"description", "Bowed"},
                                                             {"sampleRate", 48000},
                                                             {"latentDims", 8},
                                                             {"sizeMb", size_mb}}})},
                                      {"error", nullptr}}}}));
  const fs::path mimik_dir = invoke_root.path() / "home/Documents/Velmora/poc-outputs/mimik";
  EXPECT_EQ(session.lines[1], Json({{"ok", mimik_dir.string()}}));
  const Json& done = session.lines[2]["ok"];
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["error"], nullptr);
  // The program uses the real clock here, so only the part of the name before the time stamp can
  // be compared.
  EXPECT_TRUE(done["data"]["outputPath"].get<std::string>().starts_with((mimik_dir / "take_violin_").string()));
  EXPECT_EQ(done["data"]["sampleRate"], 44100);
  EXPECT_EQ(done["data"]["inputSamples"], 4410);
  EXPECT_EQ(soxi(done["data"]["outputPath"].get<std::string>()).at("Channels"), "1");
  // A transfer that fails still answers under "ok", with success false and the message in "error".
  // Only arguments that cannot be read, like the number given as sourcePath in the last request,
  // answer under "err".
  EXPECT_EQ(session.lines[3],
            Json({{"ok",
                   {{"success", false},
                    {"data", nullptr},
                    {"error", "Model not found: cello. Available models in: " + tree.models().string()}}}}));
  EXPECT_TRUE(session.lines[4]["err"].get<std::string>().starts_with(
      "invalid args `sourcePath` for command `local_mimik_transfer`"));

  // A model that answers no samples fails the transfer and writes nothing.
  add_model("empty", "hollow");
  // One file after three transfer requests: the unknown model and the bad argument wrote nothing.
  // The list is kept to compare with after the next run, which uses the same invoke_root and so
  // the same output folder.
  const auto written = tree_of(mimik_dir);
  ASSERT_EQ(written.size(), 1u);
  auto hollow = test_support::invoke_program(R"({"cmd": "local_mimik_transfer", "args": {"sourcePath": ")" +
                                                 source.string() + R"(", "modelName": "hollow"}})" + "\n",
                                             invoke_root.path(), {}, tree.work());
  ASSERT_EQ(hollow.lines.size(), 1u) << hollow.log;
  EXPECT_EQ(hollow.lines[0], Json({{"ok",
                                    {{"success", false},
                                     {"data", nullptr},
                                     {"error", "RAVE inference failed: the output holds no samples"}}}}));
  EXPECT_EQ(tree_of(mimik_dir), written);
}

// FIFOs in the models folder, as a side file and as a model, are never
// opened for reading: the list answers with the side file's defaults and
// leaves the FIFO model out, a transfer through the model beside it runs,
// and the FIFO model is not found.
TEST_F(MimikTest, FifosAmongTheModelsAreNeverWaitedOn) {
  const fs::path source = sox("take.wav", {"-r", "48000", "-c", "1"}, {"synth", "0.05", "sine", "330"});
  add_model("identity", "violin");
  const fs::path dir = tree.models() / "rave" / "torchscript";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The name is free because add_model was called without a side file.
  ASSERT_EQ(::mkfifo((dir / "violin.meta.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "piped.ts").c_str(), 0600), 0);
  const double size_mb = static_cast<double>(fs::file_size(dir / "violin.ts")) / 1048576.0;

  test_support::TempDir root;
  test_support::InvokeProcess program(root.path(), {}, tree.work());
  ASSERT_TRUE(program.started());
  // Sends one request and waits for the reply with the same id. The deadline turns a program stuck
  // on a FIFO into a failed expectation with its log, where a plain wait would hang the test.
  const auto ask = [&](const std::string& cmd, const Json& args, const std::string& id) {
    program.call(cmd, args, id);
    auto reply = program.reply_to(id, std::chrono::seconds(120));
    EXPECT_TRUE(reply) << id << ": no answer in time\n" << program.log();
    return reply ? (*reply)["ok"] : Json();
  };
  // Builds the list entry expected when no side file can be read: the description "RAVE model",
  // 48000 Hz and 16 latent dimensions.
  const auto model = [](const std::string& name, double mb) {
    return Json{{"name", name},        {"filename", name + ".ts"}, {"description", "RAVE model"},
                {"sampleRate", 48000}, {"latentDims", 16},         {"sizeMb", mb}};
  };
  EXPECT_EQ(ask("list_rave_models", Json::object(), "list"),
            Json({{"success", true}, {"data", {model("violin", size_mb)}}, {"error", nullptr}}));
  const Json done = ask("local_mimik_transfer", {{"sourcePath", source.string()}, {"modelName", "violin"}}, "violin");
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["data"]["sampleRate"], 48000);
  // 0.05 s * 48000 = 2400 samples.
  EXPECT_EQ(done["data"]["inputSamples"], 2400);
  EXPECT_EQ(ask("local_mimik_transfer", {{"sourcePath", source.string()}, {"modelName", "piped"}}, "piped"),
            Json({{"success", false},
                  {"data", nullptr},
                  {"error", "Model not found: piped. Available models in: " + tree.models().string()}}));
  EXPECT_EQ(program.finish(), 0) << program.log();
}

}  // namespace
