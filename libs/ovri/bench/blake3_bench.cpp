// Throughput of our BLAKE3 and of libsodium's SHA-256 over one buffer, the
// two digests of the model integrity check. Compare with
// `b3sum --num-threads 1` and `sha256sum` over a file of the same size.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "ovri/models/blake3.h"

namespace {

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(64u << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return data;
}

void BM_Blake3(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    ovri::models::Blake3 h;
    h.update(data);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const auto& data = buffer();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
