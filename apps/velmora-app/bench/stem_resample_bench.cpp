// The stem converter's speed: one minute of stereo between the common rates.
// Its peer is sox's `rate -v` on the same signal:
//   sox -n -r 48000 -c 2 -e floating-point -b 32 in.wav synth 60 whitenoise
//   time sox in.wav out.wav rate -v 44100
#include <benchmark/benchmark.h>

#include <random>

#include "tools/stem_audio/stem_audio.h"

namespace {

using velmora::app::tools::stem_audio::resample_stereo;

void BM_ResampleStereoMinute(benchmark::State& state) {
  const auto from = static_cast<std::uint32_t>(state.range(0));
  const auto to = static_cast<std::uint32_t>(state.range(1));
  std::vector<float> samples(2 * 60 * static_cast<std::size_t>(from));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (auto& s : samples) s = noise(rng);
  for (auto _ : state) {
    auto out = resample_stereo(samples, from, to);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() / 2));
}
BENCHMARK(BM_ResampleStereoMinute)
    ->Args({48000, 44100})
    ->Args({44100, 48000})
    ->Args({22050, 44100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
