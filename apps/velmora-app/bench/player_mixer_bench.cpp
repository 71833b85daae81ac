// The mixer's cost per device period against the period's real-time budget:
// seven stereo stems (a Tessel Core run with its instrumental), a 512-frame
// period, at the device's rate and resampled from 44.1 kHz.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/mixer.h"

namespace {

using namespace velmora::app::audio;

void BM_MixSevenStems(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t period = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kFrames = 48000 * 30;
  auto tracks = std::make_shared<TrackList>(7);
  for (std::size_t k = 0; k < tracks->size(); ++k) {
    Track& t = (*tracks)[k];
    t.sample_rate = rate;
    t.channels = 2;
    t.samples.resize(kFrames * 2);
    for (std::size_t i = 0; i < t.samples.size(); ++i) t.samples[i] = 0.1f * std::sin(0.001f * i * (k + 1));
  }
  auto transport = std::make_shared<Transport>();
  transport->playing = true;
  Mixer mixer(tracks, transport, kFrames, 48000, 2);
  std::vector<float> out(period * 2);
  for (auto _ : state) {
    if (transport->position.load() + period >= kFrames) transport->position = 0;
    mixer.mix(out.data(), period);
    benchmark::DoNotOptimize(out.data());
  }
  // Mixing time per second of audio (1 s would be all of real time).
  state.counters["time_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * period / 48000.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixSevenStems)->Args({48000, 512})->Args({44100, 512})->Args({44100, 4096});

}  // namespace

BENCHMARK_MAIN();
