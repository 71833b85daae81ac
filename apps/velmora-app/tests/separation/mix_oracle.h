#pragma once
// The instrumental mix computed by numpy from the files on disk (read by
// libsndfile), compared with a mix file: the same sum in 32-bit floats, the
// same peak rule (a peak above 1.0 divides by peak x 1.05). Many mixes are
// checked in one interpreter run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "test_support/process.h"

namespace separation_test {

struct MixJob {
  std::filesystem::path mix;
  std::vector<std::filesystem::path> inputs;
};

struct MixCheck {
  int frames = 0;           // of the mix file
  int channels = 0;         // of the mix file
  int rate = 0;             // of the mix file
  int expected_frames = 0;  // of numpy's mix
  double max_diff = -1.0;   // largest difference; -1 when the shapes differ
  double peak = 0.0;        // largest absolute sample of the mix file
  std::string subtype;      // libsndfile's sample type of the mix file ("FLOAT")
};

inline std::vector<MixCheck> check_mixes(const std::vector<MixJob>& jobs) {
  if (jobs.empty()) return {};
  common::Json jobs_json = common::Json::array();
  for (const auto& job : jobs) {
    common::Json inputs = common::Json::array();
    for (const auto& input : job.inputs) inputs.push_back(input.string());
    jobs_json.push_back({{"mix", job.mix.string()}, {"inputs", inputs}});
  }
  const auto r =
      test_support::run({"/usr/bin/python3", "-c",
                         "import sys, json, numpy as np, soundfile as sf\n"
                         "out = []\n"
                         "for job in json.loads(sys.argv[1]):\n"
                         "    ins = job['inputs']\n"
                         "    mix, rate = sf.read(ins[0], dtype='float32', always_2d=True)\n"
                         "    for p in ins[1:]:\n"
                         "        d, _ = sf.read(p, dtype='float32', always_2d=True)\n"
                         "        n = min(len(mix), len(d))\n"
                         "        mix[:n] += d[:n]\n"
                         "    peak = np.float32(np.max(np.abs(mix)))\n"
                         "    if peak > 1.0:\n"
                         "        mix = mix / (peak * np.float32(1.05))\n"
                         "    got, grate = sf.read(job['mix'], dtype='float32', always_2d=True)\n"
                         "    same = got.shape == mix.shape\n"
                         "    out.append({'frames': got.shape[0], 'channels': got.shape[1],\n"
                         "      'rate': grate, 'expected_frames': mix.shape[0],\n"
                         "      'max_diff': float(np.max(np.abs(got - mix))) if same else -1.0,\n"
                         "      'peak': float(np.max(np.abs(got))), 'subtype': sf.info(job['mix']).subtype})\n"
                         "print(json.dumps(out))\n",
                         jobs_json.dump()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<MixCheck> checks;
  if (r.exit_code != 0) return std::vector<MixCheck>(jobs.size());
  for (const auto& j : common::Json::parse(r.out)) {
    checks.push_back({j["frames"].get<int>(), j["channels"].get<int>(), j["rate"].get<int>(),
                      j["expected_frames"].get<int>(), j["max_diff"].get<double>(), j["peak"].get<double>(),
                      j["subtype"].get<std::string>()});
  }
  return checks;
}

}  // namespace separation_test
