/*
 * Checks the three readers of a whole file against the same files on disk: one returns a string,
 * one returns bytes, one hands pieces to a callback. All three must deliver the exact content, and
 * for a path that can't be read all three must report the same error. The later tests give the
 * string and byte readers a size limit, and put a FIFO at the path to check that the string reader
 * refuses it instead of hanging.
 */
#include "common/read_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/regular_file.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every byte value, over more than two 64 KiB pieces and a part of one.
std::string sample_bytes() {
  std::string bytes(3 * 65536 + 123, '\0');
  // Without the i / 251 term the pattern would repeat every 256 bytes and each 64 KiB piece would
  // look the same, hiding a swapped or repeated piece. With it, byte 0 is 0 while byte 65536 is
  // 261 & 0xFF = 5.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

TEST(ReadFile, WholeFileInEveryForm) {
  test_support::TempDir dir;
  const std::string bytes = sample_bytes();
  const fs::path file = dir.path() / "data.bin";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(file, std::ios::binary) << bytes;
  const fs::path empty = dir.path() / "empty";
  std::ofstream(empty, std::ios::binary).flush();

  for (const auto& [path, want] : {std::pair{file, bytes}, std::pair{empty, std::string()}}) {
    SCOPED_TRACE(path.string());
    const auto text = common::read_file(path);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, want);

    const auto raw = common::read_file_bytes(path);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(std::string(raw->begin(), raw->end()), want);

    std::string joined;
    std::size_t pieces = 0, largest = 0;
    const auto read = common::read_file_pieces(path, [&](std::span<const std::uint8_t> piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      joined.append(piece.begin(), piece.end());
    });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(joined, want);
    EXPECT_LE(largest, std::size_t{65536});
    // An empty file must not call the callback at all, not even with an empty piece; a file with
    // content must call it at least once.
    EXPECT_EQ(pieces == 0, want.empty());
  }
}

TEST(ReadFile, FailuresCarryTheSystemsText) {
  test_support::TempDir dir;
  struct Row {
    const char* name;
    fs::path path;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing file", dir.path() / "absent", "No such file or directory"},
      {"folder", dir.path(), "Is a directory"},
      {"below a file", fs::path("/dev/null") / "x", "Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = common::read_file(row.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, common::kReadFailed);
    EXPECT_EQ(text.error().message, row.message);
    const auto raw = common::read_file_bytes(row.path);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(), text.error());
    const auto read = common::read_file_pieces(row.path, [](std::span<const std::uint8_t>) {});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), text.error());
  }
}

// A reader's bound holds whether the size is known up front or only found by
// reading (/proc files say 0 bytes).
TEST(ReadFile, NothingPastTheBound) {
  test_support::TempDir dir;
  const std::string bytes = sample_bytes();
  const fs::path file = dir.path() / "data.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  struct Row {
    const char* name;
    fs::path path;
    std::size_t most;
    bool fits;
  };
  const std::vector<Row> rows = {
      {"exactly the bound", file, bytes.size(), true},
      {"one byte past", file, bytes.size() - 1, false},
      {"a size found by reading", "/proc/self/maps", 16, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = common::read_file(row.path, row.most);
    const auto raw = common::read_file_bytes(row.path, row.most);
    // These stop the test on a mismatch, since the branches below read the value or the error
    // without checking which one is there.
    ASSERT_EQ(text.has_value(), row.fits);
    ASSERT_EQ(raw.has_value(), row.fits);
    if (row.fits) {
      EXPECT_EQ(*text, bytes);
      EXPECT_EQ(std::string(raw->begin(), raw->end()), bytes);
    } else {
      EXPECT_EQ(text.error().kind, common::kTooLarge);
      // The message names the bound, not the file's size: 196731 bytes read with a bound of 196730
      // gives "larger than 196730 bytes".
      EXPECT_EQ(text.error().message, fmt::format("larger than {} bytes", row.most));
      EXPECT_EQ(raw.error(), text.error());
    }
  }
}

// A FIFO at the path (no writer ever comes) is refused, not waited on.
TEST(ReadFile, AFifoIsRefusedUnread) {
  test_support::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on its own thread so the test can time it. A future from std::async waits for
  // its thread when destroyed, so a read still stuck in open would hang the test even after a
  // failure.
  auto read = std::async(std::launch::async, [&] { return common::read_file(fifo); });
  if (read.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    // Let the stuck open go before failing.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails with ENXIO when nobody has the FIFO open for reading,
    // so there may be no descriptor to close.
    if (writer >= 0) ::close(writer);
    FAIL() << "the read waited on the FIFO";
  }
  const auto text = read.get();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, common::kNotRegularFileKind);
  EXPECT_EQ(text.error().message, common::kNotRegularFile);
}

}  // namespace
