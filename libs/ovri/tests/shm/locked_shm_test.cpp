#include "ovri/shm/locked_shm.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ovri/models/blake3.h"
#include "test_support/files.h"
#include "test_support/process.h"

namespace ovri::shm {
namespace {

namespace fs = std::filesystem;

using test_support::random_bytes;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return models::hex_lower(d);
}

std::size_t segments_in_dev_shm() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/dev/shm"))
    if (e.path().filename().string().starts_with("s_")) ++n;
  return n;
}

TEST(LockedShm, AnotherProcessReadsTheBytes) {
  const auto data = random_bytes(3 * 1024 * 1024 + 17, 21);
  auto shm = create_locked_shm(data);
  ASSERT_TRUE(shm.has_value()) << shm.error().message;
  EXPECT_TRUE(std::regex_match(shm->name(), std::regex("/s_[0-9a-f]{27}")));
  EXPECT_EQ(shm->child_name().size(), 29u);
  EXPECT_EQ(shm->name()[10], '7');  // the version digit of the time-ordered UUID
  EXPECT_EQ(shm->size(), data.size());

  // A second process reads the segment by its name (POSIX shared memory lives
  // in /dev/shm here) and digests it.
  const fs::path seg = fs::path("/dev/shm") / shm->child_name();
  auto r = test_support::run({"sha256sum", seg.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 64), sha256_hex(data));
  r = test_support::run({"b3sum", "--no-names", seg.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  models::Blake3 b3;
  b3.update(data);
  EXPECT_EQ(r.out.substr(0, 64), models::hex_lower(b3.finalize()));

  struct stat st {};
  ASSERT_EQ(::stat(seg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole size is backed by real pages.
  EXPECT_GE(static_cast<std::size_t>(st.st_blocks) * 512, data.size());

  shm->release();
  EXPECT_FALSE(shm->mapped());
  EXPECT_FALSE(fs::exists(seg));
  int fd = ::shm_open(("/" + seg.filename().string()).c_str(), O_RDONLY, 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
  shm->release();  // a second release does nothing
}

TEST(LockedShm, NamesDifferWithinOneMillisecond) {
  const auto data = random_bytes(4096, 22);
  std::vector<LockedShm> all;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto shm = create_locked_shm(data);
    ASSERT_TRUE(shm.has_value()) << shm.error().message;
    names.insert(shm->name());
    all.push_back(std::move(*shm));
  }
  EXPECT_EQ(names.size(), all.size());
  // Two segments made in the same millisecond (same time digits, the first
  // ten characters) still get different names.
  bool same_ms = false;
  for (int i = 0; i < 200 && !same_ms; ++i) {
    auto a = create_locked_shm(data);
    auto b = create_locked_shm(data);
    ASSERT_TRUE(a.has_value() && b.has_value());
    if (a->name().substr(0, 10) == b->name().substr(0, 10)) {
      same_ms = true;
      EXPECT_NE(a->name(), b->name());
    }
  }
  EXPECT_TRUE(same_ms);
  std::vector<fs::path> paths;
  for (const auto& s : all) paths.push_back(fs::path("/dev/shm") / s.child_name());
  all.clear();  // releasing by destruction unlinks each name
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(LockedShm, MovedHolderReleasesOnce) {
  const auto data = random_bytes(100, 23);
  auto shm = create_locked_shm(data);
  ASSERT_TRUE(shm.has_value());
  const fs::path seg = fs::path("/dev/shm") / shm->child_name();
  LockedShm holder = std::move(*shm);
  shm->release();  // the moved-from record owns nothing
  EXPECT_TRUE(fs::exists(seg));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), holder.bytes().begin()));
  { LockedShm last = std::move(holder); }
  EXPECT_FALSE(fs::exists(seg));
}

TEST(LockedShm, ZeroBytesFailAtMappingAndLeaveNothing) {
  const std::size_t before = segments_in_dev_shm();
  auto shm = create_locked_shm({});
  const std::size_t after = segments_in_dev_shm();
  ASSERT_FALSE(shm.has_value());
  EXPECT_EQ(shm.error().message, "mmap failed: Invalid argument");
  // Tests running beside this one make and drop segments in the shared
  // /dev/shm, so what is left is counted where no other test makes any: the
  // same call in the peer, in a private mount namespace with a /dev/shm of
  // its own. Without such a namespace, the shared count has to do.
  const std::string peer = OVRI_SHM_PEER;
  auto r = test_support::run({"unshare", "-m", "sh", "-c",
                              "mount -t tmpfs -o size=64k tmpfs /dev/shm || exit 3; \"$0\" 0; echo rc=$?; "
                              "ls -A /dev/shm | wc -l",
                              peer});
  if (r.exit_code == 0) {
    EXPECT_NE(r.out.find("error=mmap failed: Invalid argument\nrc=1\n0\n"), std::string::npos) << r.out << r.err;
  } else {
    EXPECT_EQ(after, before);
  }
}

// Without the right to lock memory the segment still works and a warning is logged.
TEST(LockedShm, WarnsWhenMemoryCannotBeLocked) {
  const std::string peer = OVRI_SHM_PEER;
  auto normal = test_support::run({peer, "65536"});
  ASSERT_EQ(normal.exit_code, 0) << normal.out << normal.err;
  EXPECT_NE(normal.out.find("same=1"), std::string::npos);

  std::vector<std::string> argv = {"prlimit", "--memlock=0:0"};
  if (::geteuid() == 0) {
    // Root locks memory through its capability whatever the limit: drop it.
    for (const char* a : {"setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"}) argv.push_back(a);
  }
  argv.push_back(peer);
  argv.push_back("65536");
  auto limited = test_support::run(argv);
  ASSERT_EQ(limited.exit_code, 0) << limited.out << limited.err;
  EXPECT_NE(limited.out.find("locked=0"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("same=1"), std::string::npos) << limited.out;
  const std::string logs = limited.out + limited.err;
  EXPECT_NE(logs.find("mlock failed (non-fatal, pages may swap): "), std::string::npos) << logs;
  EXPECT_NE(logs.find("ovri::shm"), std::string::npos) << logs;
}

// A /dev/shm too small for the bytes is an error, not a SIGBUS on first
// touch, and leaves no segment behind. Needs a private mount namespace with a
// tiny /dev/shm (root; CI runs the tests as root): without one it fails.
TEST(LockedShm, FullSharedMemoryIsAnError) {
  const std::string peer = OVRI_SHM_PEER;
  auto probe = test_support::run({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /dev/shm"});
  ASSERT_EQ(probe.exit_code, 0) << "no private mount namespace here: " << probe.err;
  auto r = test_support::run(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=64k tmpfs /dev/shm && \"$0\" 1000000; echo rc=$?; ls -A /dev/shm | wc -l", peer});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("error=posix_fallocate failed: No space left on device"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=1\n0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovri::shm
