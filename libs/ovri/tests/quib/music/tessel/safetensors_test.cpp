/*
 * Checks the safetensors reader against byte buffers made in memory, and once through a file on
 * disk. Most cases pair a handwritten header with a chosen amount of zero data, so that header and
 * data can disagree in one precise way. Failures are compared by their full message, which pins
 * both the wording and which check fires first. A last test takes the dtype names through parsing
 * and back.
 */
#include "ovri/quib/music/tessel/engine/safetensors.h"

#include <gtest/gtest.h>

#include "safetensors_builder.h"
#include "tessel_test_support.h"
#include "test_support/files.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace tessel_test;

// The data is zero bytes added by the resize, since no tensors are passed to the builder. The
// count is independent of the header's offsets, which lets a row declare more or less data than
// there is.
std::vector<std::byte> with_header(const std::string& header, std::size_t data_bytes) {
  auto bytes = build_safetensors({}, header);
  bytes.resize(bytes.size() + data_bytes);
  return bytes;
}

TEST(SafetensorsTest, ReadsTensorsInDataOrder) {
  // Header order differs from data order; the reader lists by data offset.
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"F32","shape":[2],"data_offsets":[2,10]},)"
      R"("a":{"dtype":"BF16","shape":[1],"data_offsets":[0,2]},"e":{"dtype":"F4","shape":[0],"data_offsets":[10,10]}})";
  // Ten bytes fit the header exactly: a takes [0, 2) as one 2-byte BF16, b takes [2, 10) as two
  // 4-byte floats, and e has no elements, so its empty range sits at the end, 10.
  auto bytes = with_header(header, 10);
  const auto file = SafetensorsFile::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_EQ(file->tensors().size(), 3u);
  EXPECT_EQ(file->tensors()[0].name, "a");
  EXPECT_EQ(file->tensors()[0].dtype, Dtype::BF16);
  EXPECT_EQ(file->tensors()[1].name, "b");
  EXPECT_EQ(file->tensors()[1].data.size(), 8u);
  EXPECT_EQ(file->tensors()[1].shape, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(file->metadata().at("format"), "pt");
  EXPECT_EQ(file->tensor("missing").error().message, "tensor not found: missing");

  // The same through the file.
  test_support::TempDir dir;
  test_support::write_file(dir / "w.safetensors", bytes);
  const auto mapped = SafetensorsFile::open(dir / "w.safetensors");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->tensor("b")->data.size(), 8u);
  EXPECT_EQ(SafetensorsFile::open(dir / "nope").error().kind, "io");
}

TEST(SafetensorsTest, RefusesMalformedFiles) {
  struct Row {
    const char* name;
    std::vector<std::byte> bytes;
    std::string message;
  };
  // Just the 8-byte little-endian length with nothing after it, for failures that come before any
  // JSON is read.
  auto raw_len = [](std::uint64_t n) {
    std::vector<std::byte> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::byte>((n >> (8 * i)) & 0xff);
    return b;
  };
  // Each row's data size is picked so that the named fault is what gets reported. The huge length,
  // 2^62, also runs past the end of the file, so its message shows that the size limit is tested
  // first. The overflowing shape multiplies to 2^64, one more than 64 bits can hold. Three F4
  // elements are 12 bits, which is not a whole number of bytes. In the overlap row a ends at 8
  // while b starts at 4.
  const std::vector<Row> rows = {
      {"too short", std::vector<std::byte>(5), "header too small: the file holds 5 bytes, fewer than 8"},
      {"header past the end", raw_len(100), "invalid header length 100: the file holds 0 bytes after it"},
      {"huge header", raw_len(std::uint64_t{1} << 62), "header too large: 4611686018427387904 bytes"},
      {"not json", with_header("{nope", 0), "invalid header: not valid JSON"},
      {"not an object", with_header("[1,2]", 0), "invalid header: not a JSON object"},
      {"entry not an object", with_header(R"({"a":3})", 0), "invalid tensor info for a: not a JSON object"},
      {"no dtype", with_header(R"({"a":{"shape":[],"data_offsets":[0,0]}})", 0),
       "invalid tensor info for a: missing dtype"},
      {"unknown dtype", with_header(R"({"a":{"dtype":"F128","shape":[],"data_offsets":[0,16]}})", 16),
       "invalid tensor info for a: unknown dtype F128"},
      {"no shape", with_header(R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", 4),
       "invalid tensor info for a: missing shape"},
      {"negative dim", with_header(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "invalid tensor info for a: shape must hold non-negative integers"},
      {"overflowing shape",
       with_header(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4),
       "invalid tensor info for a: element count overflows"},
      {"bad offsets", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4),
       "invalid tensor info for a: data_offsets must be two integers"},
      {"offsets past data", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 2),
       "invalid offsets for tensor a: [0, 4) outside the 2 data bytes"},
      {"size mismatch", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4),
       "invalid tensor info for a: 4 data bytes, but dtype and shape need 8"},
      {"half byte", with_header(R"({"a":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})", 2),
       "invalid tensor info for a: shape does not fill whole bytes"},
      {"gap", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8),
       "invalid offsets for tensor a: starts at 4, expected 0"},
      {"overlap",
       with_header(
           R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
           8),
       "invalid offsets for tensor b: starts at 4, expected 8"},
      {"trailing bytes", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 6),
       "metadata incomplete buffer: tensors cover 4 of 6 data bytes"},
      {"metadata not strings", with_header(R"({"__metadata__":{"a":1}})", 0),
       "invalid header: metadata a is not a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = SafetensorsFile::parse(row.bytes);
    // Must stop the test here: the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, row.message);
  }
}

TEST(SafetensorsTest, DtypeNamesRoundTrip) {
  for (const char* name : {"BOOL", "F4",  "F6_E2M3", "F6_E3M2", "U8",  "I8",  "F8_E5M2", "F8_E4M3", "F8_E8M0", "I16",
                           "U16",  "F16", "BF16",    "I32",     "U32", "F32", "F64",     "I64",     "U64",     "C64"}) {
    SCOPED_TRACE(name);
    const auto dtype = parse_dtype(name);
    ASSERT_TRUE(dtype.has_value());
    EXPECT_EQ(dtype_name(*dtype), name);
  }
  // Names are case-sensitive, so the lower-case spelling of a known dtype is refused.
  EXPECT_FALSE(parse_dtype("f32").has_value());
}

}  // namespace
