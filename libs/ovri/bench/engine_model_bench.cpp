// One full-size chunk through an ONNX network on OpenCV's DNN module (4
// intra-op threads), for comparison with PyTorch on the same net and thread
// count: scripts/bench-engine-vs-torch exports the net, runs this program and
// the PyTorch side, and prints the ratio.
//
//   ENGINE_BENCH_NET=<folder with model.onnx, input.f32, meta.json> engine_model_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "ovri/quib/music/tessel/engine/model/onnx_session.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::model;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_OnnxChunk(benchmark::State& state) {
  const char* folder = std::getenv("ENGINE_BENCH_NET");
  if (folder == nullptr) {
    state.SkipWithError("set ENGINE_BENCH_NET to a folder made by onnx_nets.py");
    return;
  }
  const std::filesystem::path dir(folder);
  const auto meta = nlohmann::json::parse(read_file(dir / "meta.json"));
  ChunkTensor input;
  const auto shape = meta.at("input_shape").get<std::vector<std::size_t>>();
  std::copy_n(shape.begin(), 4, input.shape.begin());
  const std::string raw = read_file(dir / "input.f32");
  input.values.resize(raw.size() / sizeof(float));
  std::memcpy(input.values.data(), raw.data(), input.values.size() * sizeof(float));

  auto session = build_onnx_session(dir / "model.onnx", ExecutionProvider::Cpu, input.shape);
  if (!session) {
    state.SkipWithError(fmt_separation_error(session.error()).c_str());
    return;
  }
  if (auto warm = run_onnx_chunk(*session, input); !warm) {
    state.SkipWithError(fmt_separation_error(warm.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto out = run_onnx_chunk(*session, input);
    benchmark::DoNotOptimize(out);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OnnxChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
