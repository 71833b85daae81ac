#pragma once
// Model files of the separation tests, made at test time: random weights of
// the Tessel networks and of BS-RoFormer in safetensors form (any widths; the
// names are the networks' own, or "p{n}" through the shipped keymap), packed
// into `.quib` containers with a test key.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quib/music/tessel/safetensors_builder.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace separation_run_test {

// The test key of every container (VELMORA_MODEL_KEY).
inline std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}
inline std::string test_key_hex() {
  std::string hex;
  for (auto b : test_key()) hex += fmt::format("{:02x}", b);
  return hex;
}

// How a tensor is filled.
enum class Fill { Random, Ones, Zeros, RotaryFreqs };

struct TensorRecipe {
  std::string name;
  std::vector<std::uint64_t> shape;
  Fill fill = Fill::Random;
  double scale = 0.0;  // Random: standard deviation (0: 1 / sqrt(fan-in))
};

// Tessel Lite: base width `c`, growth `g`, the TDF bottleneck factor `bn`.
inline std::vector<TensorRecipe> tessel_lite_tensors(std::uint64_t c, std::uint64_t g, std::uint64_t bn) {
  std::vector<TensorRecipe> t;
  auto norm = [&](const std::string& p, std::uint64_t width) {
    t.push_back({p + ".weight", {width}, Fill::Ones});
    t.push_back({p + ".bias", {width}, Fill::Zeros});
  };
  auto blocks = [&](const std::string& n, std::uint64_t in_c, std::uint64_t out_c, std::uint64_t f) {
    for (int j = 0; j < 2; ++j) {
      const auto p = fmt::format("{}.blocks.{}", n, j);
      norm(p + ".tfc1.0", in_c);
      t.push_back({p + ".tfc1.2.weight", {out_c, in_c, 3, 3}});
      norm(p + ".tdf.0", out_c);
      t.push_back({p + ".tdf.2.weight", {f / bn, f}});
      norm(p + ".tdf.3", out_c);
      t.push_back({p + ".tdf.5.weight", {f, f / bn}});
      norm(p + ".tfc2.0", out_c);
      t.push_back({p + ".tfc2.2.weight", {out_c, out_c, 3, 3}});
      t.push_back({p + ".shortcut.weight", {out_c, in_c, 1, 1}});
      in_c = out_c;
    }
  };
  std::uint64_t ch = c, f = 1024;
  t.push_back({"first_conv.weight", {c, 16, 1, 1}});
  for (int i = 0; i < 5; ++i) {
    blocks(fmt::format("encoder_blocks.{}.tfc_tdf", i), ch, ch, f);
    norm(fmt::format("encoder_blocks.{}.downscale.conv.0", i), ch);
    t.push_back({fmt::format("encoder_blocks.{}.downscale.conv.2.weight", i), {ch + g, ch, 2, 2}});
    f /= 2;
    ch += g;
  }
  blocks("bottleneck_block", ch, ch, f);
  for (int i = 0; i < 5; ++i) {
    norm(fmt::format("decoder_blocks.{}.upscale.conv.0", i), ch);
    t.push_back({fmt::format("decoder_blocks.{}.upscale.conv.2.weight", i), {ch, ch - g, 2, 2}});
    f *= 2;
    ch -= g;
    blocks(fmt::format("decoder_blocks.{}.tfc_tdf", i), 2 * ch, ch, f);
  }
  t.push_back({"final_conv.0.weight", {ch, ch + 16, 1, 1}});
  t.push_back({"final_conv.2.weight", {32, ch, 1, 1}});
  return t;
}

// The standard 62 bands (1025 bins).
inline std::vector<std::uint64_t> band_widths() {
  std::vector<std::uint64_t> w;
  for (auto [count, width] :
       {std::pair{24, 2}, std::pair{12, 4}, std::pair{8, 12}, std::pair{8, 24}, std::pair{8, 48}}) {
    for (int i = 0; i < count; ++i) w.push_back(static_cast<std::uint64_t>(width));
  }
  w.push_back(128);
  w.push_back(129);
  return w;
}

// A band-split RoFormer of six stems (the names Tessel Core and the
// BS-RoFormer engine both read): width `d`, `depth` layer pairs, `heads` x
// `dim_head` attention, feed-forward hidden `ff`, mask hidden `mask`.
// `mask_bias` > 0 gives the masks' last layer random biases of that spread.
inline std::vector<TensorRecipe> roformer_tensors(std::uint64_t d, std::uint64_t depth, std::uint64_t heads,
                                                  std::uint64_t dim_head, std::uint64_t ff, std::uint64_t mask,
                                                  double mask_bias = 0.0) {
  std::vector<TensorRecipe> t;
  const auto widths = band_widths();
  for (std::size_t b = 0; b < widths.size(); ++b) {
    const auto p = fmt::format("band_split.to_features.{}", b);
    t.push_back({p + ".0.gamma", {4 * widths[b]}, Fill::Ones});
    t.push_back({p + ".1.weight", {d, 4 * widths[b]}});
    t.push_back({p + ".1.bias", {d}, Fill::Zeros});
  }
  const std::uint64_t inner = heads * dim_head;
  for (std::uint64_t l = 0; l < depth; ++l) {
    for (int k = 0; k < 2; ++k) {
      const auto a = fmt::format("layers.{}.{}.layers.0.0", l, k);
      const auto f = fmt::format("layers.{}.{}.layers.0.1", l, k);
      t.push_back({a + ".norm.gamma", {d}, Fill::Ones});
      t.push_back({a + ".to_qkv.weight", {3 * inner, d}});
      t.push_back({a + ".rotary_embed.freqs", {dim_head / 2}, Fill::RotaryFreqs});
      t.push_back({a + ".to_gates.weight", {heads, d}});
      t.push_back({a + ".to_gates.bias", {heads}, Fill::Zeros});
      t.push_back({a + ".to_out.0.weight", {d, inner}});
      t.push_back({f + ".net.0.gamma", {d}, Fill::Ones});
      t.push_back({f + ".net.1.weight", {ff, d}});
      t.push_back({f + ".net.1.bias", {ff}, Fill::Zeros});
      t.push_back({f + ".net.4.weight", {d, ff}});
      t.push_back({f + ".net.4.bias", {d}, Fill::Zeros});
    }
  }
  t.push_back({"final_norm.gamma", {d}, Fill::Ones});
  for (int s = 0; s < 6; ++s) {
    for (std::size_t b = 0; b < widths.size(); ++b) {
      const auto p = fmt::format("mask_estimators.{}.to_freqs.{}.0", s, b);
      t.push_back({p + ".0.weight", {mask, d}});
      t.push_back({p + ".0.bias", {mask}, Fill::Zeros});
      t.push_back({p + ".2.weight", {8 * widths[b], mask}});
      if (mask_bias > 0) {
        t.push_back({p + ".2.bias", {8 * widths[b]}, Fill::Random, mask_bias});
      } else {
        t.push_back({p + ".2.bias", {8 * widths[b]}, Fill::Zeros});
      }
    }
  }
  return t;
}

// The shipped keymap of a network ("tessel_lite" or "tessel_core").
inline std::vector<std::string> shipped_keymap(const std::string& network) {
  std::ifstream in(test_support::source_dir() / "apps/velmora-app/src/tools/tessel/keymaps" / (network + ".keymap"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Safetensors bytes with random values; with a keymap every tensor is stored
// under "p{n}", n its place in the keymap (a name missing there fails the test).
inline std::vector<std::byte> random_safetensors(const std::vector<TensorRecipe>& tensors, std::uint32_t seed,
                                                 const std::vector<std::string>& keymap = {}) {
  std::mt19937 rng(seed);
  std::vector<tessel_test::BuiltTensor> built;
  for (const auto& tensor : tensors) {
    std::uint64_t count = 1, fan_in = 1;
    for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
      count *= tensor.shape[i];
      if (i > 0) fan_in *= tensor.shape[i];
    }
    std::vector<float> values(count);
    switch (tensor.fill) {
      case Fill::Ones:
        std::fill(values.begin(), values.end(), 1.0f);
        break;
      case Fill::Zeros:
        break;
      case Fill::RotaryFreqs:
        for (std::uint64_t i = 0; i < count; ++i) {
          values[i] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / (2.0 * count)));
        }
        break;
      case Fill::Random: {
        std::normal_distribution<float> normal(
            0.0f, static_cast<float>(tensor.scale > 0 ? tensor.scale : 1.0 / std::sqrt(static_cast<double>(fan_in))));
        for (auto& v : values) v = normal(rng);
        break;
      }
    }
    std::string name = tensor.name;
    if (!keymap.empty()) {
      const auto it = std::find(keymap.begin(), keymap.end(), tensor.name);
      EXPECT_NE(it, keymap.end()) << tensor.name << " is not in the keymap";
      name = fmt::format("p{}", it - keymap.begin());
    }
    built.push_back({.name = name, .dtype = "F32", .shape = tensor.shape, .data = tessel_test::f32_bytes(values)});
  }
  return tessel_test::build_safetensors(built);
}

// A `.quib` container of `plain` under the test key, with an optional name.
inline std::vector<std::uint8_t> quib_of(const std::vector<std::uint8_t>& plain, const std::string& name = {},
                                         std::uint8_t model_type = 1) {
  ovri::quib_vespat::testing::QuibRecipe recipe;
  recipe.key = test_key();
  for (std::size_t i = 0; i < recipe.nonce.size(); ++i) recipe.nonce[i] = static_cast<std::uint8_t>(i * 7 + 3);
  recipe.model_type = model_type;
  recipe.name = name;
  recipe.plain = plain;
  return ovri::quib_vespat::testing::build_quib(recipe);
}

inline std::vector<std::uint8_t> to_u8(const std::vector<std::byte>& bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The names in a folder, sorted (none when it cannot be read).
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace separation_run_test
