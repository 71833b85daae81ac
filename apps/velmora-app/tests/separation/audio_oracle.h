#pragma once
// Audio made and read by tools we did not write: sox and ffmpeg make inputs,
// Debian's python3-soundfile (libsndfile) reads files back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "test_support/process.h"

namespace separation_test {

struct OracleAudio {
  int rate = 0;
  int channels = 0;
  std::string format;          // libsndfile's major format ("WAVEX", "WAV", ...)
  std::string subtype;         // "FLOAT", "PCM_16", ...
  std::vector<float> samples;  // interleaved
};

inline std::vector<float> read_raw_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Every file read by libsndfile in one interpreter run.
inline std::map<std::filesystem::path, OracleAudio> read_with_libsndfile(
    const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, json, soundfile as sf\n"
                                   "out = {}\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    d, r = sf.read(p, dtype='float32', always_2d=True)\n"
                                   "    i = sf.info(p)\n"
                                   "    d.astype('<f4').tofile(p + '.f32')\n"
                                   "    out[p] = [r, d.shape[1], i.format, i.subtype]\n"
                                   "print(json.dumps(out))\n"};
  for (const auto& f : files) argv.push_back(f.string());
  auto r = test_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::filesystem::path, OracleAudio> out;
  if (r.exit_code != 0) return out;
  const auto meta = common::Json::parse(r.out);
  for (const auto& f : files) {
    const auto& m = meta.at(f.string());
    out[f] = OracleAudio{m[0].get<int>(), m[1].get<int>(), m[2].get<std::string>(), m[3].get<std::string>(),
                         read_raw_f32(f.string() + ".f32")};
  }
  return out;
}

// Runs a tool and expects it to succeed.
inline void make(const std::vector<std::string>& argv) {
  auto r = test_support::run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

}  // namespace separation_test
