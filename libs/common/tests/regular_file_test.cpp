/*
 * Checks that open_regular_file hands out a descriptor and a size for regular files only, and that
 * it answers at once for every other kind of path. Each table row names a path and the expected
 * result: a successful open is checked through its descriptor flags and a read, a failed one
 * through its error number, text and kind. A further test covers links with following turned on
 * and off, and the last one follows descriptors through UniqueFd, which both the opener and these
 * tests use to own them.
 */
#include "common/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::open_regular_file;

using test_support::write_file;

// A Unix socket bound at `p`; its descriptor stays open for the test.
common::UniqueFd bound_socket(const fs::path& p) {
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays terminated. A longer
  // path would be cut short without an error, which is why the caller checks its length first.
  std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaits) {
  test_support::TempDir dir;
  write_file(dir / "song.wav", "RIFF1234");
  write_file(dir / "empty.wav", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");
  fs::create_symlink(dir / "song.wav", dir / "link.wav");
  fs::create_symlink(dir / "pipe.wav", dir / "link-to-pipe.wav");
  // The socket's path must fit sun_path: a short name in the temporary folder.
  const fs::path socket_path = dir / "s.wav";
  ASSERT_LT(socket_path.native().size(), sizeof(sockaddr_un::sun_path));
  const common::UniqueFd socket = bound_socket(socket_path);

  struct Row {
    const char* name;
    fs::path path;
    bool opens;
    std::uint64_t size;  // when it opens
    int error_number;    // when it does not: 0 for a refusal
    std::string text;    // when it does not
    std::string kind;    // when it does not
  };
  // A refusal carries error number 0 because no system call failed: the path was found to be the
  // wrong kind. A socket differs, since open itself fails on it with ENXIO, so it is reported as
  // an "io" error like a missing file.
  const Row rows[] = {
      {"regular file", dir / "song.wav", true, 8, 0, "", ""},
      {"empty regular file", dir / "empty.wav", true, 0, 0, "", ""},
      {"link to a regular file", dir / "link.wav", true, 8, 0, "", ""},
      {"FIFO without a writer", dir / "pipe.wav", false, 0, 0, "not a regular file", "not_regular_file"},
      {"link to a FIFO", dir / "link-to-pipe.wav", false, 0, 0, "not a regular file", "not_regular_file"},
      {"folder", dir / "folder.wav", false, 0, 0, "not a regular file", "not_regular_file"},
      {"character device", "/dev/zero", false, 0, 0, "not a regular file", "not_regular_file"},
      {"socket", socket_path, false, 0, ENXIO, "No such device or address", "io"},
      {"missing file", dir / "missing.wav", false, 0, ENOENT, "No such file or directory", "io"},
      {"below a file", dir / "song.wav" / "x", false, 0, ENOTDIR, "Not a directory", "io"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Whatever the path is, the answer comes at once; a FIFO that held the
    // open is let go by opening its other end, so the test itself ends.
    auto opened = std::async(std::launch::async, [&] { return open_regular_file(row.path); });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // On Linux, opening a FIFO for reading and writing doesn't wait for another process, and it
      // counts as the writer that the stuck open is waiting for.
      common::UniqueFd release(::open(row.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "the open waited on " << row.path;
      // Wait here, while `release` still holds the other end: it is destroyed before `opened`,
      // whose destructor waits for the thread.
      opened.wait();
      continue;
    }
    auto file = opened.get();
    ASSERT_EQ(file.has_value(), row.opens) << (file ? std::string("opened") : file.error().text());
    if (row.opens) {
      EXPECT_EQ(file->size, row.size);
      ASSERT_TRUE(file->fd);
      const int flags = ::fcntl(file->fd.get(), F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "reads block again once the file is known to be regular";
      EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
      EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      std::string bytes(16, '\0');
      // Asking for 16 bytes, more than any row's file holds, shows that the descriptor starts at
      // the beginning and that the whole file is there: 8 bytes for song.wav, 0 for the empty one.
      EXPECT_EQ(::read(file->fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(row.size));
    } else {
      EXPECT_EQ(file.error().error_number, row.error_number);
      EXPECT_EQ(file.error().not_regular(), row.error_number == 0);
      EXPECT_EQ(file.error().text(), row.text);
      EXPECT_EQ(file.error().error(), (common::Error{row.kind, row.text}));
    }
  }
}

TEST(OpenRegularFile, LinksRefusedWhenAsked) {
  test_support::TempDir dir;
  write_file(dir / "song.wav", "RIFF");
  fs::create_symlink(dir / "song.wav", dir / "link.wav");
  struct Row {
    const char* name;
    fs::path path;
    bool follow_links;
    bool opens;
    int error_number;
  };
  // Only the last row may fail: refusing links must not affect a plain file. ELOOP is what the
  // system reports when a link is opened with O_NOFOLLOW.
  const Row rows[] = {
      {"file, links followed", dir / "song.wav", true, true, 0},
      {"file, links refused", dir / "song.wav", false, true, 0},
      {"link, links followed", dir / "link.wav", true, true, 0},
      {"link, links refused", dir / "link.wav", false, false, ELOOP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto file = open_regular_file(row.path, {.follow_links = row.follow_links});
    ASSERT_EQ(file.has_value(), row.opens);
    if (row.opens) {
      // Four bytes is the size of the target's "RIFF", so a followed link reports the file behind
      // it and not the link itself.
      EXPECT_EQ(file->size, 4u);
    } else {
      EXPECT_EQ(file.error().error_number, row.error_number);
      EXPECT_EQ(file.error().text(), std::strerror(row.error_number));
    }
  }
}

TEST(UniqueFd, ClosesWhatItOwnsAndGivesAwayOnRelease) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    common::UniqueFd read_end(fds[0]);
    common::UniqueFd moved(std::move(read_end));
    // The moved-from owner must be empty, or both would close the same number at the end of the
    // block.
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
  }
  // F_GETFD fails on a closed descriptor. The check relies on nothing having opened a new
  // descriptor in between, which could be given the same number.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed with its owner";
  common::UniqueFd write_end(fds[1]);
  const int raw = write_end.release();
  EXPECT_FALSE(write_end);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "released, so still open";
  // Hands the raw descriptor back to an owner, so that the empty reset below has something to
  // close.
  write_end.reset(raw);
  write_end.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
