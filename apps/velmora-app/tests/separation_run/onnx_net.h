#pragma once
// A tiny ONNX separation net exported by Debian's PyTorch (the engine
// facade's generator script, kind "known": stem s is (s + 1) x the input
// spectrum), made once per build tree and shared by the test processes, and
// the model configuration that feeds it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace separation_run_test {

// 64 bins (n_fft 126), stereo, stems "vocals" and "other". Empty when PyTorch
// cannot export it.
inline std::filesystem::path known_onnx_net() {
  static const std::filesystem::path model = [] {
    namespace fs = std::filesystem;
    const fs::path root = test_support::binary_dir() / "separation_nets";
    const fs::path done = root / "known64" / "model.onnx";
    fs::create_directories(root);
    const int lock = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(done)) {
      const auto script = test_support::source_dir() / "libs/ovri/tests/quib/music/tessel/model/onnx_nets.py";
      auto r = test_support::run({"/usr/bin/python3", script.string(), root.string(), "known64:known:bins=64,frames=9"},
                                 {.timeout_seconds = 300});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return fs::exists(done) ? done : fs::path();
  }();
  return model;
}

// The model configuration of known_onnx_net().
inline common::Json known_net_config(std::uint32_t sample_rate = 44100) {
  return common::Json{{"model_type", "mdx23c"},
                      {"sources", {"vocals", "other"}},
                      {"num_sources", 2},
                      {"audio_channels", 2},
                      {"sample_rate", sample_rate},
                      {"chunk_size", 8192},
                      {"num_overlap", 2},
                      {"n_fft", 126},
                      {"hop_length", 32},
                      {"win_length", 126},
                      {"center", true},
                      {"normalized", false},
                      {"dims_0", 4},
                      {"freq_bins", 64},
                      {"time_frames", 257}};
}

}  // namespace separation_run_test
