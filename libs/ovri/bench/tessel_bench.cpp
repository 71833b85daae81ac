// One full-size chunk of Tessel Core and of Tessel Lite with random weights:
// seconds per chunk, achieved GFLOP/s beside the in-process sgemm rate (the
// better of oneDNN and OpenBLAS on the same threads), busy cores (CPU time
// over wall time) and the process's peak memory. The thread count is the
// engines' one setting, VELMORA_THREADS. Weights come from
// TESSEL_CORE_WEIGHTS / TESSEL_LITE_WEIGHTS (safetensors files with plain
// names) when set, so scripts/bench-vs-torch runs PyTorch on the very same
// weights and inputs; TESSEL_CORE_OUT / TESSEL_LITE_OUT name files that
// receive the outputs (raw float32) for the agreement check.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/openmp_wait.h"
#include "ovri/quib/music/tessel/core/tessel_core.h"
#include "ovri/quib/music/tessel/lite/tessel_lite.h"
#include "quib/music/tessel/core/network.h"
#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/lite/network.h"
#include "quib/music/tessel/weight_map_impl.h"

// jemalloc: keep freed pages for reuse instead of handing them back to the
// system, so the large short-lived buffers of a forward pass are not faulted in
// again and again.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
}

namespace {

using namespace ovri::quib::music::tessel;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct SgemmRates {
  double onednn = 0, openblas = 0;
  double best() const { return std::max(onednn, openblas); }
};

// 2048^3 products on the compute threads, the best of three, through oneDNN
// (the engines' kernels) and through OpenBLAS (libtorch's BLAS, given the same
// threads for the measurement).
SgemmRates sgemm_rates() {
  static const SgemmRates rates = [] {
    using namespace ovri::quib::music::tessel::engine;
    cpu::use_compute_threads();
    c10::InferenceMode guard;
    const std::int64_t n = 2048;
    const auto a = at::randn({n, n}), b = at::randn({n, n});
    at::Tensor c = at::empty({n, n});
    const auto best_of = [&](auto&& product) {
      product();
      double best = 1e30;
      for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        product();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      return 2.0 * n * n * n / best / 1e9;
    };
    SgemmRates r;
    r.onednn = best_of([&] {
      cpu::gemm(n, n, n, 1.0f, a.data_ptr<float>(), n, b.data_ptr<float>(), n, false, 0.0f, c.data_ptr<float>(), n);
    });
    // OpenBLAS on as many threads as ours, then back to the engines' setting.
    cpu::set_blas_threads(cpu::compute_threads());
    r.openblas = best_of([&] { at::mm_out(c, a, b); });
    cpu::set_blas_threads(cpu::blas_threads());
    return r;
  }();
  return rates;
}

// The whole file in one buffer of its size (the weights file is large: no
// second copy on the way, it would count in the peak memory).
std::vector<std::byte> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<std::byte> out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void put(WeightMap& weights, const std::string& name, at::Tensor t) { weights.impl().tensors[name] = std::move(t); }
at::Tensor rnd(at::IntArrayRef shape, double scale) { return at::randn(shape) * scale; }

// Full-size random Tessel Core weights: D 256, depth 12, hidden widths 4 D.
core::TesselCoreModel random_core() {
  core::TesselCoreModel model;
  if (const char* path = std::getenv("TESSEL_CORE_WEIGHTS")) {
    const auto bytes = read_file(path);
    auto loaded = core::load_tessel_core_weights(bytes, Device::Cpu, {});
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }
  at::manual_seed(1);
  const std::int64_t d = 256, hidden = 1024, inner = 512, heads = 8;
  auto& w = model.weights;
  for (std::size_t b = 0; b < model.band_widths.size(); ++b) {
    const auto in = static_cast<std::int64_t>(4 * model.band_widths[b]);
    put(w, fmt::format("band_split.to_features.{}.0.gamma", b), at::ones({in}));
    put(w, fmt::format("band_split.to_features.{}.1.weight", b), rnd({d, in}, 1.0 / std::sqrt(in)));
    put(w, fmt::format("band_split.to_features.{}.1.bias", b), at::zeros({d}));
  }
  const auto freqs = 1.0 / at::pow(10000.0, at::arange(0, 64, 2).to(at::kFloat) / 64.0);
  for (std::size_t l = 0; l < model.depth; ++l) {
    for (int t = 0; t < 2; ++t) {
      const auto p = fmt::format("layers.{}.{}.layers.0.0", l, t);
      const auto q = fmt::format("layers.{}.{}.layers.0.1", l, t);
      put(w, p + ".norm.gamma", at::ones({d}));
      put(w, p + ".to_qkv.weight", rnd({3 * inner, d}, 0.05));
      put(w, p + ".rotary_embed.freqs", freqs.clone());
      put(w, p + ".to_gates.weight", rnd({heads, d}, 0.05));
      put(w, p + ".to_gates.bias", at::zeros({heads}));
      put(w, p + ".to_out.0.weight", rnd({d, inner}, 0.05));
      put(w, q + ".net.0.gamma", at::ones({d}));
      put(w, q + ".net.1.weight", rnd({hidden, d}, 0.05));
      put(w, q + ".net.1.bias", at::zeros({hidden}));
      put(w, q + ".net.4.weight", rnd({d, hidden}, 0.03));
      put(w, q + ".net.4.bias", at::zeros({d}));
    }
  }
  put(w, "final_norm.gamma", at::ones({d}));
  for (std::size_t s = 0; s < model.num_stems; ++s) {
    for (std::size_t b = 0; b < model.band_widths.size(); ++b) {
      const auto p = fmt::format("mask_estimators.{}.to_freqs.{}.0", s, b);
      const auto out = static_cast<std::int64_t>(8 * model.band_widths[b]);
      put(w, p + ".0.weight", rnd({hidden, d}, 0.05));
      put(w, p + ".0.bias", at::zeros({hidden}));
      put(w, p + ".2.weight", rnd({out, hidden}, 0.03));
      put(w, p + ".2.bias", at::zeros({out}));
    }
  }
  return model;
}

// A positive integer from the environment, else `fallback`.
std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v && std::atoll(v) > 0 ? std::atoll(v) : fallback;
}

double core_flops(const core::TesselCoreModel& m, double t) {
  const double d = 256, hidden = 1024, inner = 512, heads = 8, dh = 64, k = 62, f4 = 4100;
  double flops = 2 * t * f4 * d;  // band split
  const double tokens = k * t;
  const double per_transformer = 2 * tokens * d * (3 * inner + heads + inner) / 1 + 4 * tokens * d * hidden;
  flops += m.depth * (2 * per_transformer + 4 * k * heads * t * t * dh + 4 * t * heads * k * k * dh);
  flops += m.num_stems * (2 * t * d * hidden * k + 2 * t * hidden * 2 * f4);  // masks
  return flops;
}

void write_output(const char* variable, const at::Tensor& t) {
  const char* path = std::getenv(variable);
  if (!path) return;
  const at::Tensor c = t.contiguous();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.data_ptr<float>()), static_cast<std::streamsize>(c.numel() * 4));
}

// Runs `forward` once per iteration and sets the common counters.
template <class Forward>
void measure(benchmark::State& state, double flops, Forward forward) {
  const SgemmRates sgemm = sgemm_rates();
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    forward();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu_start;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  const double runs = static_cast<double>(state.iterations());
  const double rate = flops / (wall / runs) / 1e9;
  state.counters["threads"] = ovri::quib::music::tessel::engine::cpu::compute_threads();
  state.counters["seconds_per_chunk"] = wall / runs;
  state.counters["busy_cores"] = cpu / wall;
  state.counters["GFLOP_per_s"] = rate;
  state.counters["sgemm_GFLOP_per_s"] = sgemm.best();
  state.counters["sgemm_onednn_GFLOP_per_s"] = sgemm.onednn;
  state.counters["sgemm_openblas_GFLOP_per_s"] = sgemm.openblas;
  state.counters["percent_of_sgemm"] = 100.0 * rate / sgemm.best();
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_TesselCoreChunk(benchmark::State& state) {
  static core::TesselCoreModel model = random_core();
  c10::InferenceMode guard;
  at::manual_seed(2);
  const std::int64_t frames = env_int("TESSEL_CORE_FRAMES", 1151);
  const auto input = at::randn({1, frames, 4100});
  at::Tensor masks;
  measure(state, core_flops(model, static_cast<double>(frames)),
          [&] { masks = core::tessel_core_forward(model, input); });
  write_output("TESSEL_CORE_OUT", masks);
}

// Full-size random Tessel Lite weights: base 128, growth 128, bottleneck 4.
lite::TesselLiteModel random_lite() {
  lite::TesselLiteModel model;
  if (const char* path = std::getenv("TESSEL_LITE_WEIGHTS")) {
    const auto bytes = read_file(path);
    auto loaded = lite::load_tessel_lite_weights(bytes, Device::Cpu, {});
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }
  at::manual_seed(3);
  auto& w = model.weights;
  auto norm = [&](const std::string& p, std::int64_t c) {
    put(w, p + ".weight", at::ones({c}));
    put(w, p + ".bias", at::zeros({c}));
  };
  auto conv = [&](const std::string& name, at::IntArrayRef shape) {
    double fan_in = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fan_in *= static_cast<double>(shape[i]);
    put(w, name, rnd(shape, 1.0 / std::sqrt(fan_in)));
  };
  auto tfc_tdf = [&](const std::string& n, std::int64_t in_c, std::int64_t c, std::int64_t f) {
    for (int j = 0; j < 2; ++j) {
      const auto p = fmt::format("{}.blocks.{}", n, j);
      norm(p + ".tfc1.0", in_c);
      conv(p + ".tfc1.2.weight", {c, in_c, 3, 3});
      norm(p + ".tdf.0", c);
      conv(p + ".tdf.2.weight", {f / 4, f});
      norm(p + ".tdf.3", c);
      conv(p + ".tdf.5.weight", {f, f / 4});
      norm(p + ".tfc2.0", c);
      conv(p + ".tfc2.2.weight", {c, c, 3, 3});
      conv(p + ".shortcut.weight", {c, in_c, 1, 1});
      in_c = c;
    }
  };
  std::int64_t c = 128, f = 1024;
  const std::int64_t g = 128;
  conv("first_conv.weight", {c, 16, 1, 1});
  for (int i = 0; i < 5; ++i) {
    tfc_tdf(fmt::format("encoder_blocks.{}.tfc_tdf", i), c, c, f);
    norm(fmt::format("encoder_blocks.{}.downscale.conv.0", i), c);
    conv(fmt::format("encoder_blocks.{}.downscale.conv.2.weight", i), {c + g, c, 2, 2});
    f /= 2;
    c += g;
  }
  tfc_tdf("bottleneck_block", c, c, f);
  for (int i = 0; i < 5; ++i) {
    norm(fmt::format("decoder_blocks.{}.upscale.conv.0", i), c);
    conv(fmt::format("decoder_blocks.{}.upscale.conv.2.weight", i), {c, c - g, 2, 2});
    f *= 2;
    c -= g;
    tfc_tdf(fmt::format("decoder_blocks.{}.tfc_tdf", i), 2 * c, c, f);
  }
  conv("final_conv.0.weight", {c, c + 16, 1, 1});
  conv("final_conv.2.weight", {2 * 4 * 4, c, 1, 1});
  return model;
}

// Multiply-adds x 2 of the full-size Tessel Lite network (base 128, growth
// 128, 5 scales of 2 blocks, bottleneck 4) on T frames.
double lite_flops(double t) {
  const double g = 128, sub = 4;
  double c = 128, f = 1024;
  const auto blocks = [&](double in_c, double out_c) {
    const double s = f * t;
    double total = 0;
    for (int j = 0; j < 2; ++j) {
      total += 2 * in_c * out_c * s + 2 * 9 * in_c * out_c * s;  // shortcut, tfc1
      total += 2 * 2 * out_c * t * f * (f / sub);                // the two linear maps of the TDF
      total += 2 * 9 * out_c * out_c * s;                        // tfc2
      in_c = out_c;
    }
    return total;
  };
  double flops = 2 * 16 * c * f * t;  // first conv
  for (int i = 0; i < 5; ++i) {
    flops += blocks(c, c);
    flops += 2 * 4 * c * (c + g) * (f / 2) * (t / 2);  // downscale
    f /= 2, t /= 2, c += g;
  }
  flops += blocks(c, c);
  for (int i = 0; i < 5; ++i) {
    flops += 2 * 4 * c * (c - g) * f * t;  // upscale (each input pixel feeds a 2 x 2 patch)
    f *= 2, t *= 2, c -= g;
    flops += blocks(2 * c, c);
  }
  flops += 2 * (c + 16) * c * f * t + 2 * c * 32 * f * t;  // final convs
  return flops;
}

void BM_TesselLiteChunk(benchmark::State& state) {
  static lite::TesselLiteModel model = random_lite();
  c10::InferenceMode guard;
  at::manual_seed(4);
  const auto input = at::randn({1, 4, 4096, 256});
  at::Tensor out;
  measure(state, lite_flops(256), [&] { out = lite::tessel_lite_forward(model, input); });
  write_output("TESSEL_LITE_OUT", out);
}

}  // namespace

BENCHMARK(BM_TesselCoreChunk)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_TesselLiteChunk)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The engines' workers wait as the application's do.
COMMON_OPENMP_WAIT_AT_LOAD;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
