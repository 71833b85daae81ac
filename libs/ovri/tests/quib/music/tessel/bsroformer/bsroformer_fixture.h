#pragma once
// The oracle fixture of the BS-RoFormer engine: its configuration, weights,
// expected tensors and input, read in place.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/bsroformer/config.h"
#include "tessel_test_support.h"

namespace bsroformer_test {

namespace bs = ovri::quib::music::tessel::engine::bsroformer;

inline std::filesystem::path fixture_dir() { return tessel_test::oracle("bs_roformer/c1_62band_nfft2048"); }

inline bs::BsRoformerConfig fixture_config() {
  const auto j = nlohmann::json::parse(tessel_test::read_text(fixture_dir() / "config.json"));
  bs::BsRoformerConfig c;
  c.band_widths = j.at("band_widths").get<std::vector<std::size_t>>();
  c.dim = j.at("dim");
  c.depth = j.at("depth");
  c.heads = j.at("heads");
  c.dim_head = j.at("dim_head");
  c.ff_mult = j.at("ff_mult");
  c.num_stems = j.at("num_stems");
  c.time_depth = j.at("time_depth");
  c.freq_depth = j.at("freq_depth");
  c.mask_depth = j.at("mask_depth");
  c.mask_expansion = j.at("mask_expansion");
  c.n_fft = j.at("n_fft");
  c.hop_length = j.at("hop_length");
  c.win_length = j.at("win_length");
  c.chunk_size = j.at("chunk_size");
  c.num_overlap = j.at("num_overlap");
  c.attn_dropout = j.at("attn_dropout");
  c.ff_dropout = j.at("ff_dropout");
  c.sample_rate = j.at("sample_rate");
  c.stereo = j.at("stereo");
  return c;
}

inline std::vector<std::byte> fixture_weights() {
  return tessel_test::read_bytes(fixture_dir() / "weights.safetensors");
}

// Interleaved stereo input of the oracle (88200 frames).
inline std::vector<float> fixture_input() { return tessel_test::read_f32(tessel_test::oracle("input_a/signal.f32")); }

// Sets (or clears, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The process-wide log pipeline of the test program, writing plain lines to a
// file that tests read back; the engine's debug events included.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  void mark() {
    std::fflush(file_);
    mark_ = std::filesystem::file_size(path_);
  }
  std::string since_mark() {
    std::fflush(file_);
    const std::string all = tessel_test::read_text(path_);
    return all.substr(std::min(mark_, all.size()));
  }

 private:
  LogCapture() {
    ::setenv("NO_COLOR", "1", 1);
    dir_ = std::filesystem::temp_directory_path() / fmt::format("bsroformer-log-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "console.txt";
    file_ = std::fopen(path_.c_str(), "w+");
    // The application's filter, plus the engine's debug events (the chunk plan).
    static const std::string filter =
        std::string(common::log::kFilterDirectives) + ",ovri::quib::music::tessel::engine::bsroformer::engine=debug";
    auto installed = common::log::install({.console = file_, .filter = filter, .log_dir = dir_ / "files"});
    EXPECT_TRUE(installed.has_value());
  }
  std::filesystem::path dir_, path_;
  std::FILE* file_ = nullptr;
  std::size_t mark_ = 0;
};

}  // namespace bsroformer_test
