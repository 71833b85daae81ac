/*
 * Checks how weight files with indexed tensor names become named tensors, and how a model fails
 * when weights are missing or a shape does not fit. A name such as p7 is read as an index into the
 * keymap, a newline-separated list of names, and loading stores the tensor under the entry found
 * there; a name that is no index is kept. The tests build safetensors bytes in memory, load them
 * on the CPU and compare tensors or exact error messages. The last test runs the lite network
 * without weights.
 */
#include "ovri/quib/music/tessel/weights.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <limits>

#include "ovri/quib/music/tessel/lite/tessel_lite.h"
#include "quib/music/tessel/lite/network.h"
#include "quib/music/tessel/weight_map_impl.h"
#include "safetensors_builder.h"

namespace {

using namespace ovri::quib::music::tessel;
using namespace tessel_test;

const LoadTexts kTexts{.target = "test", .start = "start", .detail = "detail", .ready = "ready"};

TEST(WeightsTest, KeymapIndex) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> index;
  };
  // An index is a lower-case p, at most one plus sign, then decimal digits to the end. It must fit
  // 64 bits: 18446744073709551615 is 2^64 - 1 and passes, one more overflows and gives no index.
  const std::vector<Row> rows = {
      {"p0", 0},
      {"p7", 7},
      {"p+7", 7},
      {"p007", 7},
      {"p18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"p18446744073709551616", std::nullopt},
      {"p-3", std::nullopt},
      {"p", std::nullopt},
      {"p+", std::nullopt},
      {"p++3", std::nullopt},
      {"p3x", std::nullopt},
      {"P3", std::nullopt},
      {"final_norm.gamma", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keymap_index(row.name), row.index);
  }
  EXPECT_EQ(split_keymap("a\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  // A newline at the end closes the last entry and adds no empty one, so it does not lengthen the
  // keymap.
  EXPECT_EQ(split_keymap("a\n"), (std::vector<std::string>{"a"}));
}

TEST(WeightsTest, LoadsResolvesAndWidensHalfPrecision) {
  const std::uint16_t half_one_and_half[] = {0x3c00, 0x3e00};  // F16 1.0, 1.5
  const std::uint16_t bf16_two[] = {0x4000};                   // BF16 2.0
  std::vector<std::byte> f16(4), bf16(2);
  std::memcpy(f16.data(), half_one_and_half, 4);
  std::memcpy(bf16.data(), bf16_two, 2);
  const auto bytes = build_safetensors({
      {.name = "p0", .shape = {2}, .data = f32_bytes({1, 2})},
      {.name = "p+1", .dtype = "F16", .shape = {2}, .data = f16},
      {.name = "p-3", .dtype = "BF16", .shape = {1}, .data = bf16},
      {.name = "final_norm.gamma", .shape = {1, 1}, .data = f32_bytes({4})},
      {.name = "p2", .shape = {1}, .data = f32_bytes({9})},  // resolves to "final_norm.gamma" and replaces it
  });
  const std::vector<std::string> keymap{"alpha", "beta", "final_norm.gamma"};
  auto weights = load_keymapped_weights(bytes, Device::Cpu, keymap, kTexts);
  ASSERT_TRUE(weights.has_value()) << weights.error().message;
  // Five tensors leave four entries, because p2 lands on a name that is already taken. The shape
  // {1} checked below, not {1, 1}, shows that the later tensor stayed.
  EXPECT_EQ(weights->size(), 4u);
  const auto& tensors = weights->impl().tensors;
  EXPECT_TRUE(tensors.at("alpha").equal(at::tensor({1.0f, 2.0f})));
  EXPECT_EQ(tensors.at("beta").scalar_type(), at::kFloat);
  EXPECT_TRUE(tensors.at("beta").equal(at::tensor({1.0f, 1.5f})));
  EXPECT_TRUE(tensors.at("p-3").equal(at::tensor({2.0f})));
  EXPECT_EQ(weights->shape("final_norm.gamma"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(weights->contains("p0"));
}

TEST(WeightsTest, LoadErrors) {
  struct Row {
    const char* name;
    std::vector<std::byte> bytes;
    std::size_t keymap_length;
    std::string message;
  };
  // In the last row, 2^63 read as a signed 64-bit number is the negative value in the message. The
  // zero dimension keeps the tensor at no bytes, so the empty data fits the shape.
  const std::vector<Row> rows = {
      {"not safetensors", std::vector<std::byte>(3), 0,
       "SafeTensors parse error: header too small: the file holds 3 bytes, fewer than 8"},
      {"F64 tensor",
       build_safetensors({{.name = "w", .dtype = "F64", .shape = {1}, .data = std::vector<std::byte>(8)}}), 0,
       "Unsupported dtype F64 for w"},
      {"I8 tensor", build_safetensors({{.name = "p0", .dtype = "I8", .shape = {2}, .data = std::vector<std::byte>(2)}}),
       1, "Unsupported dtype I8 for p0"},
      {"index past the keymap", build_safetensors({{.name = "p7", .shape = {1}, .data = f32_bytes({1})}}), 7,
       "Key p7 index 7 exceeds keymap length 7"},
      {"shape the tensor library refuses",
       build_safetensors({{.name = "p0", .shape = {0, std::uint64_t{1} << 63}, .data = {}}}), 1,
       "Tensor p0: IntArrayRef contains an int that cannot be represented as a SymInt: -9223372036854775808"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the length matters here: seven entries allow the indexes 0 to 6, so p7 is the first one
    // refused.
    const std::vector<std::string> keymap(row.keymap_length, "k");
    const auto weights = load_keymapped_weights(row.bytes, Device::Cpu, keymap, kTexts);
    ASSERT_FALSE(weights.has_value());
    EXPECT_EQ(weights.error().message, row.message);
  }
  EXPECT_EQ(choose_device(), Device::Cpu);
}

TEST(WeightsTest, MissingWeightAndBadShapesFailTheRun) {
  lite::TesselLiteModel model;  // no weights at all
  const std::vector<float> song(2 * 1000, 0.1f);
  const auto result = lite::separate_tessel_lite(model, song);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kWeightLookupFailed);

  c10::InferenceMode guard;
  try {
    // 4097 is 4 * 1024 + 1, so a split by 4 leaves one over. The model still has no weights, so
    // this message also shows that the shape is checked before a weight is missed.
    lite::tessel_lite_forward(model, at::zeros({1, 4, 4097, 8}));
    FAIL() << "no failure";
  } catch (const NetworkFailure& e) {
    EXPECT_STREQ(e.what(), "F=4097 not divisible by K=4");
  }
}

}  // namespace
