// Writes a full-size BS-RoFormer model with deterministic random weights in the
// benchmark's built-in configuration, for timing sepbench against a peer.
//   bsroformer_random_model <out.safetensors> [seed]

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"

namespace {

namespace bs = ovri::quib::music::tessel::engine::bsroformer;

// One tensor to write. fan_in matters only for Weight and Bias, where it sets the range of the
// random values; the other kinds leave it at 1.
struct Entry {
  std::string name;
  std::vector<std::size_t> shape;
  enum Kind { Weight, Bias, Gamma, Freqs } kind;
  std::size_t fan_in = 1;
};

// The names and shapes the loader reads, in its reading order.
std::vector<Entry> model_entries(const bs::BsRoformerConfig& c) {
  std::vector<Entry> out;
  const auto widths = bs::band_input_widths(c);
  // Adds one linear layer. The weight's shape is outputs first, so 3 inputs and 5 outputs give {5,
  // 3}, and the bias takes the same fan_in as its weight.
  auto linear = [&](const std::string& p, std::size_t in, std::size_t o, bool bias) {
    out.push_back({p + ".weight", {o, in}, Entry::Weight, in});
    if (bias) out.push_back({p + ".bias", {o}, Entry::Bias, in});
  };
  for (std::size_t b = 0; b < widths.size(); ++b) {
    const std::string p = fmt::format("band_split.to_features.{}", b);
    out.push_back({p + ".0.gamma", {widths[b]}, Entry::Gamma});
    linear(p + ".1", widths[b], c.dim, true);
  }
  // The width of all heads together. The layer to_qkv yields three times this, and to_out.0 maps
  // one such width back to dim.
  const std::size_t inner = c.heads * c.dim_head;
  for (std::size_t k = 0; k < c.depth; ++k) {
    for (std::size_t t = 0; t < 2; ++t) {
      // Index 0 in the tensor name is the time transformer and index 1 the frequency one, each
      // with its own number of blocks.
      const std::size_t blocks = t == 0 ? c.time_depth : c.freq_depth;
      for (std::size_t j = 0; j < blocks; ++j) {
        const std::string a = fmt::format("layers.{}.{}.layers.{}.0", k, t, j);
        out.push_back({a + ".norm.gamma", {c.dim}, Entry::Gamma});
        linear(a + ".to_qkv", c.dim, 3 * inner, false);
        linear(a + ".to_gates", c.dim, c.heads, true);
        linear(a + ".to_out.0", inner, c.dim, false);
        // The table has half of dim_head entries, which is why main divides by 2 * n when it fills
        // it.
        out.push_back({a + ".rotary_embed.freqs", {c.dim_head / 2}, Entry::Freqs});
        const std::string f = fmt::format("layers.{}.{}.layers.{}.1", k, t, j);
        out.push_back({f + ".net.0.gamma", {c.dim}, Entry::Gamma});
        linear(f + ".net.1", c.dim, c.dim * c.ff_mult, true);
        linear(f + ".net.4", c.dim * c.ff_mult, c.dim, true);
      }
    }
  }
  out.push_back({"final_norm.gamma", {c.dim}, Entry::Gamma});
  for (std::size_t s = 0; s < c.num_stems; ++s) {
    for (std::size_t b = 0; b < widths.size(); ++b) {
      // The layer widths of one mask estimator. With mask_depth 2 they are dim, dim *
      // mask_expansion and 2 * widths[b], which makes two linear layers. These are named 0 and 2,
      // since the name counts in steps of two.
      std::vector<std::size_t> dims{c.dim};
      for (std::size_t i = 1; i < c.mask_depth; ++i) dims.push_back(c.dim * c.mask_expansion);
      dims.push_back(2 * widths[b]);
      for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
        linear(fmt::format("mask_estimators.{}.to_freqs.{}.0.{}", s, b, 2 * i), dims[i], dims[i + 1], true);
      }
    }
  }
  return out;
}

// splitmix64: a small deterministic generator, the same on every machine.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1). The shift keeps the top 24 bits, which a float holds exactly, so the
  // largest draw gives 1 - 2^-23 and never rounds up to 1.
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: bsroformer_random_model <out.safetensors> [seed]\n");
    return 1;
  }
  const std::uint64_t seed = argc > 2 ? std::stoull(argv[2]) : 20261216;
  const auto entries = model_entries(bs::builtin_vocals_config());

  // The ordered type keeps the tensors in the order they are added, which is also the order their
  // data is written in below.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const auto& e : entries) {
    std::uint64_t n = 1;
    for (auto d : e.shape) n *= d;
    // Offsets are in bytes from the start of the tensor data, not of the file, with the end
    // exclusive. A first tensor of shape {3, 4} takes 0 to 48, and the next one starts at 48.
    header[e.name] = {{"dtype", "F32"}, {"shape", e.shape}, {"data_offsets", {offset, offset + 4 * n}}};
    offset += 4 * n;
  }
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');  // aligned tensor data

  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  // The length counts the padding spaces too, because a reader finds the tensor data at 8 + len.
  // It is written byte by byte, lowest first, so the host's byte order does not matter.
  std::uint64_t len = text.size();
  unsigned char len_bytes[8];
  for (int i = 0; i < 8; ++i) len_bytes[i] = static_cast<unsigned char>(len >> (8 * i));
  std::fwrite(len_bytes, 1, 8, f);
  std::fwrite(text.data(), 1, text.size(), f);

  Random rng{seed};
  std::vector<float> values;
  // The data goes out one tensor after another with no seeking, so this loop must visit the
  // entries in the same order and with the same sizes as the header loop. A change in order also
  // changes which random values each tensor gets.
  for (const auto& e : entries) {
    std::size_t n = 1;
    for (auto d : e.shape) n *= d;
    values.resize(n);
    // Wider layers get smaller values, which keeps the size of their sums about level: a fan_in of
    // 256 gives values within 0.0625 of zero.
    const float bound = 1.0f / std::sqrt(static_cast<float>(e.fan_in));
    for (std::size_t i = 0; i < n; ++i) {
      switch (e.kind) {
        case Entry::Weight:
        case Entry::Bias:
          values[i] = bound * rng.uniform();
          break;
        case Entry::Gamma:
          // Scales stay between 0.75 and 1.25, near one and never zero.
          values[i] = 1.0f + 0.25f * rng.uniform();
          break;
        case Entry::Freqs:
          // The rotary embedding's usual table: 10000^(-2i/dim_head).
          values[i] = std::pow(10000.0f, -2.0f * static_cast<float>(i) / static_cast<float>(2 * n));
          break;
      }
    }
    std::fwrite(values.data(), sizeof(float), n, f);
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  std::printf("%zu tensors, %llu bytes of weights\n", entries.size(), static_cast<unsigned long long>(offset));
  return 0;
}
