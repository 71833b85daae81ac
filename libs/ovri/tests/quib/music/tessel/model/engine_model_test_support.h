#pragma once
// Helpers of the engine facade tests: the small ONNX nets PyTorch exports for
// them (made once per build tree, shared by every test process), and reading
// their files.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/model/chunk_tensor.h"
#include "tessel_test_support.h"
#include "test_support/process.h"

namespace engine_model_test {

namespace model = ovri::quib::music::tessel::engine::model;

inline const std::string kPython = "/usr/bin/python3";

inline std::filesystem::path generator_script() {
  return test_support::source_dir() / "libs/ovri/tests/quib/music/tessel/model/onnx_nets.py";
}

// name:kind:options of every net the tests use.
inline const std::vector<std::string>& net_list() {
  static const std::vector<std::string> nets = {
      "tfc13:tfc:opset=13",
      "tfc17:tfc:opset=17",
      "tfc_mono:tfc:channels=1",
      "known2048:known:bins=2048,frames=9",
      "known2048_mono:known:channels=1,bins=2048,frames=9",
      "known2049:known:bins=2049,frames=5",
      "short2048:short:bins=2048,frames=9",
      "tall2048:tall:bins=2048,frames=9",
      "rank3_2049:rank3:bins=2049,frames=5",
      "unsupported:unsupported",
  };
  return nets;
}

// The folder of the exported nets, made by the generator on first use. Test
// processes of one build tree share it: the first one exports under a lock,
// the others wait for it. Empty when PyTorch or the ONNX package is missing.
inline std::filesystem::path nets_dir() {
  static const std::filesystem::path dir = [] {
    std::string key = tessel_test::read_text(generator_script());
    for (const auto& net : net_list()) key += net;
    const std::filesystem::path root = test_support::binary_dir() / "engine_model_nets";
    const std::filesystem::path ready = root / fmt::format("ready-{:x}", std::hash<std::string>{}(key));
    std::filesystem::create_directories(root);
    const int lock = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(ready)) {
      std::vector<std::string> argv{kPython, generator_script().string(), ready.string() + ".partial"};
      argv.insert(argv.end(), net_list().begin(), net_list().end());
      std::error_code ec;
      std::filesystem::remove_all(ready.string() + ".partial", ec);
      const auto ran = test_support::run(argv, {.timeout_seconds = 300});
      if (ran.exit_code == 0) {
        std::filesystem::rename(ready.string() + ".partial", ready);
      } else {
        ADD_FAILURE() << "the net generator failed: " << ran.err;
      }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return std::filesystem::exists(ready) ? ready : std::filesystem::path();
  }();
  return dir;
}

inline std::filesystem::path net(const std::string& name) { return nets_dir() / name; }

// A net's input or PyTorch's output as the engine's tensor type.
inline model::ChunkTensor net_tensor(const std::string& name, const char* which) {
  const auto meta = nlohmann::json::parse(tessel_test::read_text(net(name) / "meta.json"));
  const auto shape =
      meta.at(std::string(which) == "input" ? "input_shape" : "output_shape").get<std::vector<std::size_t>>();
  model::ChunkTensor t;
  for (std::size_t d = 0; d < 4 && d < shape.size(); ++d) t.shape[d] = shape[d];
  t.values = tessel_test::read_f32(net(name) / (std::string(which) + ".f32"));
  return t;
}

// Tests that need the exported nets; skipped when PyTorch cannot export them.
class NetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nets_dir().empty()) GTEST_SKIP() << "PyTorch could not export the test nets";
  }
};

// max |a - b| over max |b|.
inline double relative_difference(std::span<const float> a, std::span<const float> b) {
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::abs(b[i])));
  }
  return scale == 0 ? diff : diff / scale;
}

}  // namespace engine_model_test
