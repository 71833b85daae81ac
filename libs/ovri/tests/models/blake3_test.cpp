/*
 * Compares Blake3 with the b3sum program, for input given at once and in pieces, and checks that
 * hashing can go on after finalize. The same files and byte vectors serve both comparisons, so a
 * mismatch only in the streamed part points at how update joins its pieces.
 */
#include "ovri/models/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace ovri::models {
namespace {

using test_support::random_bytes;

// b3sum's digests of the files, in order.
std::vector<std::string> b3sum(const std::vector<std::filesystem::path>& files) {
  // With --no-names each output line is just a digest, so line i belongs to file i and can be
  // compared as it stands.
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  for (const auto& f : files) argv.push_back(f.string());
  auto r = test_support::run(argv);
  // ASSERT_EQ needs a function that returns void, so this only records the failure. The size check
  // in the test then stops a run with missing lines.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::string digest_of(std::span<const std::uint8_t> bytes) {
  Blake3 h;
  h.update(bytes);
  return hex_lower(h.finalize());
}

// Lengths around every block (64 B) and chunk (1 KiB) boundary and a few
// tree shapes; each compared with Debian's b3sum.
TEST(Blake3, MatchesB3sumAroundBoundaries) {
  ASSERT_TRUE(test_support::have_program("b3sum"));
  // Besides the sizes next to a boundary, some end in a chunk of a single byte: 5121 is 5 * 1024 +
  // 1 and 31745 is 31 * 1024 + 1.
  const std::vector<std::size_t> lengths = {0,    1,    63,   64,    65,    127,   128,           129,  1023,
                                            1024, 1025, 2047, 2048,  2049,  3072,  3073,          4096, 5121,
                                            8191, 8192, 8193, 16384, 31745, 65537, (1u << 20) + 1};
  test_support::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    inputs.push_back(random_bytes(lengths[i], static_cast<unsigned>(i + 1)));
    files.push_back(dir / ("in" + std::to_string(i)));
    test_support::write_file(files.back(), inputs.back());
  }
  auto expected = b3sum(files);
  // Must stop the test on a mismatch, since expected is indexed by i below.
  ASSERT_EQ(expected.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    EXPECT_EQ(digest_of(inputs[i]), expected[i]);
  }

  // Streamed in random pieces (including empty ones), the digest is the same.
  std::mt19937 rng(99);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    // The rounds draw pieces up to 69, 1099 and 19999 bytes: about one block, about one chunk, and
    // many chunks at once. The fixed seed repeats the same cuts on each run.
    for (int round = 0; round < 3; ++round) {
      Blake3 h;
      std::size_t at = 0;
      const auto& in = inputs[i];
      while (at < in.size()) {
        // The smaller value keeps the last piece inside the input: with 10 bytes left and a draw
        // of 69, it is 10. A draw of 0 passes an empty span and leaves at unchanged. An input of
        // length 0 skips the loop, so finalize without any update is covered too.
        std::size_t piece = std::min<std::size_t>(in.size() - at, rng() % (round == 0   ? 70
                                                                           : round == 1 ? 1100
                                                                                        : 20000));
        h.update({in.data() + at, piece});
        at += piece;
      }
      EXPECT_EQ(hex_lower(h.finalize()), expected[i]);
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  auto data = random_bytes(3000, 7);
  Blake3 h;
  h.update({data.data(), 1500});
  // 1500 bytes are one full chunk and 476 bytes of the next, so finalize is called with a chunk
  // half done. It must not close that chunk, or the final digest would differ from hashing all
  // 3000 bytes at once.
  auto mid = hex_lower(h.finalize());
  h.update({data.data() + 1500, 1500});
  EXPECT_EQ(mid, digest_of({data.data(), 1500}));
  EXPECT_EQ(hex_lower(h.finalize()), digest_of(data));
}

}  // namespace
}  // namespace ovri::models
