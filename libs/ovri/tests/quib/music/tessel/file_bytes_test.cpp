// Model files read whole: a FIFO or a folder is refused at once, a file that
// shrinks between its open and its read is an error (a mapping of it would
// fault with SIGBUS), and the safetensors reader reads through it.

#include "ovri/quib/music/tessel/engine/file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "ovri/quib/music/tessel/engine/safetensors.h"
#include "safetensors_builder.h"
#include "tessel_test_support.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
namespace fs = std::filesystem;

void write(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>((i * 7 + 3) & 0xff);
  return bytes;
}

// Runs `read` with a deadline: a read that waits on a FIFO for a writer is
// freed by opening the FIFO's other end, and the test fails.
template <class Read>
auto within_deadline(const fs::path& path, Read read) {
  auto pending = std::async(std::launch::async, read);
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << path << " waited";
    const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) ::close(unblock);
  }
  return pending.get();
}

TEST(FileBytesTest, ReadsRegularFilesAndRefusesTheRest) {
  test_support::TempDir dir;
  const auto content = pattern(3 * 4096 + 5);  // more than one page, not a whole number of them
  write(dir / "model.bin", content);
  write(dir / "empty.bin", {});
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");

  struct Row {
    const char* name;
    fs::path path;
    std::string kind;  // empty: read
    std::string message;
    std::vector<std::byte> bytes;
  };
  const std::vector<Row> rows = {
      {"a model file", dir / "model.bin", "", "", content},
      {"an empty file", dir / "empty.bin", "", "", {}},
      {"a missing file", dir / "absent.bin", "io", "No such file or directory", {}},
      {"a FIFO", dir / "fifo", "not_regular_file", "not a regular file", {}},
      {"a folder", dir / "folder", "not_regular_file", "not a regular file", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = within_deadline(row.path, [&] { return FileBytes::read(row.path); });
    if (!row.kind.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, row.kind);
      EXPECT_EQ(read.error().message, row.message);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(std::ranges::equal(read->bytes(), row.bytes));
  }
}

// The file shrinks after it was opened: the bytes that remain are not taken
// for the model.
TEST(FileBytesTest, AFileThatShrinksWhileItIsReadIsAnError) {
  test_support::TempDir dir;
  const fs::path path = dir / "weights.safetensors";
  write(path, pattern(5 * 4096));
  auto opened = common::open_regular_file(path);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->size, 5u * 4096);
  fs::resize_file(path, 100);
  const auto read = FileBytes::read(*opened);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, "io");
  EXPECT_EQ(read.error().message, "the file shrank while it was read (100 of 20480 bytes)");
}

TEST(FileBytesTest, TheSafetensorsReaderReadsThroughIt) {
  test_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.safetensors").c_str(), 0600), 0);
  const auto fifo =
      within_deadline(dir / "fifo.safetensors", [&] { return SafetensorsFile::open(dir / "fifo.safetensors"); });
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, "not_regular_file");
  EXPECT_EQ(fifo.error().message, "cannot read " + (dir / "fifo.safetensors").string() + ": not a regular file");

  // The tensors stay readable after the file is gone: they are the reader's own.
  const std::vector<std::byte> stored = {std::byte{9}, std::byte{8}, std::byte{7}};
  write(dir / "w.safetensors", tessel_test::build_safetensors({{"t", "U8", {3}, stored}}));
  const auto file = SafetensorsFile::open(dir / "w.safetensors");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  fs::resize_file(dir / "w.safetensors", 0);
  fs::remove(dir / "w.safetensors");
  const auto t = file->tensor("t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::vector<std::byte>(t->data.begin(), t->data.end()), stored);
}

}  // namespace
