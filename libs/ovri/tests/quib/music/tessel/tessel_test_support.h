#pragma once
// Helpers of the Tessel tests: reading oracle tensors and files, comparing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/safetensors.h"
#include "ovri/quib/music/tessel/separation.h"
#include "test_support/temp_dir.h"

namespace tessel_test {

namespace engine = ovri::quib::music::tessel::engine;

// Readers of fixture files: a file that cannot be opened throws with its path.
inline std::ifstream open_fixture_stream(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test fixture: " + path.string());
  return in;
}

inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  auto in = open_fixture_stream(path);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  auto in = open_fixture_stream(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

inline void write_f32(const std::filesystem::path& path, std::span<const float> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// A tensor of the oracle file as doubles (F32, F64 or I32).
struct OracleTensor {
  std::vector<std::uint64_t> shape;
  std::vector<double> values;
};

inline OracleTensor oracle_tensor(const engine::SafetensorsFile& file, std::string_view name) {
  OracleTensor out;
  auto view = file.tensor(name);
  EXPECT_TRUE(view.has_value()) << name;
  if (!view) return out;
  out.shape = view->shape;
  const auto n = view->element_count();
  out.values.resize(n);
  const std::byte* p = view->data.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (view->dtype) {
      case engine::Dtype::F32: {
        float f;
        std::memcpy(&f, p + 4 * i, 4);
        out.values[i] = f;
        break;
      }
      case engine::Dtype::F64: {
        double d;
        std::memcpy(&d, p + 8 * i, 8);
        out.values[i] = d;
        break;
      }
      case engine::Dtype::I32: {
        std::int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        out.values[i] = v;
        break;
      }
      default:
        ADD_FAILURE() << "unexpected dtype in " << name;
    }
  }
  return out;
}

inline std::vector<std::size_t> as_indices(const OracleTensor& t) {
  std::vector<std::size_t> out;
  for (double v : t.values) out.push_back(static_cast<std::size_t>(v));
  return out;
}

inline double max_abs(std::span<const double> v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Statistics [sum, sum|x|, sum x^2, max|x|] in double precision.
template <class T>
std::vector<double> stats(std::span<const T> v) {
  double sum = 0, abs_sum = 0, sq = 0, mx = 0;
  for (T x : v) {
    const double d = x;
    sum += d;
    abs_sum += std::abs(d);
    sq += d * d;
    mx = std::max(mx, std::abs(d));
  }
  return {sum, abs_sum, sq, mx};
}

inline std::filesystem::path oracle(const std::string& sub) { return test_support::oracle_fixture(sub); }

// A safetensors fixture; throws with the path and the reader's text when it cannot be opened.
inline engine::SafetensorsFile open_safetensors(const std::filesystem::path& path) {
  auto file = engine::SafetensorsFile::open(path);
  if (!file) throw std::runtime_error("cannot read test fixture: " + path.string() + ": " + file.error().message);
  return std::move(*file);
}

// What an engine's test checks of the plan it hands the shared chunk driver
// (which is tested on its own): how often the network ran, and the run's last
// progress stage.
struct ChunkCounter {
  std::size_t chunks = 0;
  std::string last_stage;

  ovri::quib::music::tessel::SeparateParams params() {
    return {.on_progress = [this](std::string_view stage, std::int64_t) { last_stage = stage; }, .cancel = nullptr};
  }
  // `network`, counting its calls.
  template <class Network>
  auto counting(Network network) {
    return [this, network](const auto& input) {
      ++chunks;
      return network(input);
    };
  }
};

}  // namespace tessel_test
