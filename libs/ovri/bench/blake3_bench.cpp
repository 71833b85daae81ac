// Throughput of BLAKE3 and of libsodium's SHA-256 over one buffer, the two
// digests of the model integrity check, and of the integrity check itself over
// a model-sized file, all per second of wall time, as b3sum is timed. Compare
// with `b3sum --num-threads 1` and `sha256sum` over a file of the same size
// (scripts/bench-blake3-vs-b3sum runs both on one file).

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "ovri/models/blake3.h"
#include "ovri/models/integrity.h"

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
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256(benchmark::State& state) {
  const auto& data = buffer();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The model file of the integrity check: BLAKE3_BENCH_FILE when set, else a
// file of BLAKE3_BENCH_FILE_MB MiB (default 512) made in the temporary folder
// and removed at exit. Its digest is BLAKE3_BENCH_HASH when set (as `b3sum`
// prints it, so one run is one read of the file), else worked out once, ahead
// of the timing.
struct ModelFile {
  std::filesystem::path path;
  bool made = false;
  ovri::models::ModelEntry entry;
  ModelFile() {
    ovri::models::Blake3 h;
    const char* known = std::getenv("BLAKE3_BENCH_HASH");
    if (const char* given = std::getenv("BLAKE3_BENCH_FILE")) {
      path = given;
      if (known) {
        entry.size_bytes = std::filesystem::file_size(path);
        entry.hash = known;
        entry.hash_algo = "blake3";
        return;
      }
      std::ifstream in(path, std::ios::binary);
      std::vector<char> piece(1u << 20);
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        h.update({reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())});
      }
    } else {
      const char* mb = std::getenv("BLAKE3_BENCH_FILE_MB");
      const std::size_t size = (mb ? std::strtoull(mb, nullptr, 10) : 512) << 20;
      path = std::filesystem::temp_directory_path() / ("blake3-bench-" + std::to_string(::getpid()) + ".bin");
      made = true;
      std::ofstream out(path, std::ios::binary);
      const auto& data = buffer();
      for (std::size_t done = 0; done < size; done += data.size()) {
        const std::size_t n = std::min(data.size(), size - done);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
        h.update({data.data(), n});
      }
    }
    entry.size_bytes = std::filesystem::file_size(path);
    entry.hash = ovri::models::hex_lower(h.finalize());
    entry.hash_algo = "blake3";
  }
  ~ModelFile() {
    if (made) std::filesystem::remove(path);
  }
};

void BM_IntegrityCheckBlake3(benchmark::State& state) {
  static const ModelFile file;
  for (auto _ : state) {
    const auto ok = ovri::models::verify_model_file(file.path, file.entry);
    if (!ok || !*ok) state.SkipWithError("the check failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.entry.size_bytes));
}
// One check a run: timed from outside as a whole process, a run must read the
// file once, as `b3sum` does.
BENCHMARK(BM_IntegrityCheckBlake3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
