// Converting a 5-minute 32-bit float stereo stem to 24-bit WAV: the engine's
// job run (whole-buffer and streamed) side by side with sox doing the same
// conversion (with its default dither) on the same machine. Besides the wall
// time each run reports the processor time it used (user + system, every
// thread; for sox its child processes), which a busy machine disturbs less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "common/runtime.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "velmora/dozozuva/engine.h"

namespace {

using namespace velmora::dozozuva;
namespace fs = std::filesystem;

struct Fixture {
  test_support::TempDir dir;
  fs::path stem = dir / "stem.wav";
  Fixture() {
    test_support::run(
        {"sox",         "-r",    "44100", "-n",        "-r",   "44100", "-c",  "2",  "-b", "32", "-e", "floating-point",
         stem.string(), "synth", "300",   "pinknoise", "sine", "440",   "vol", "0.5"},
        {.timeout_seconds = 600});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Processor milliseconds per iteration, from `who`'s usage before and after.
class CpuCounter {
 public:
  explicit CpuCounter(int who) : who_(who), start_(cpu_ms(who)) {}
  void report(benchmark::State& state) const {
    state.counters["cpu_ms"] = benchmark::Counter((cpu_ms(who_) - start_) / static_cast<double>(state.iterations()));
  }

 private:
  int who_;
  double start_;
};

void run_engine(benchmark::State& state, std::uint64_t max_bytes) {
  auto& f = fixture();
  common::Runtime runtime({.workers = 2});
  auto engine = std::make_shared<DozozuvaEngine>(2);
  engine->max_in_memory_bytes = max_bytes;
  const CpuCounter cpu(RUSAGE_SELF);
  for (auto _ : state) {
    auto job =
        JobBuilder().input(FilePath{f.stem}).output(FilePath{f.dir / "out.wav"}).profile(7).tags(TagsStrip{}).build();
    auto report = run_dozozuva_job(runtime, engine, std::move(*job)).get();
    if (!report) state.SkipWithError(report.error().message.c_str());
  }
  cpu.report(state);
}

void BM_DozozuvaTo24BitWav(benchmark::State& state) { run_engine(state, kMaxInMemoryBytes); }
void BM_DozozuvaTo24BitWavStreamed(benchmark::State& state) { run_engine(state, 1); }

void BM_SoxTo24BitWav(benchmark::State& state) {
  auto& f = fixture();
  const CpuCounter cpu(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto r = test_support::run({"sox", f.stem.string(), "-b", "24", (f.dir / "sox.wav").string()});
    if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
  }
  cpu.report(state);
}

BENCHMARK(BM_DozozuvaTo24BitWav)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DozozuvaTo24BitWavStreamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SoxTo24BitWav)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
