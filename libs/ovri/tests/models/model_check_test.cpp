// check_model_file: the full check of a model file, the record it leaves
// beside the file, and what that record can never do: vouch for another
// version of the file, or spare the header its check.
#include "ovri/models/model_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/json.h"
#include "quib_vespat/quib_writer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace ovri::models {
namespace {

namespace qv = ovri::quib_vespat;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Verdict = ModelFileCheck::Verdict;
using test_support::random_bytes;
using test_support::read_file;
using test_support::write_file;

qv::KeyProvider provider(std::uint8_t fill) {
  qv::KeyProvider keys;
  EXPECT_TRUE(keys.load({.key_hex = std::string(64, "0123456789abcdef"[fill & 0xF])}));
  return keys;
}

Bytes sealed(std::uint8_t key_fill, const Bytes& plain) {
  qv::testing::QuibRecipe recipe;
  recipe.key.fill(static_cast<std::uint8_t>((key_fill & 0xF) * 0x11));
  recipe.name = "model=Quib Test";
  recipe.plain = plain;
  return qv::testing::build_quib(recipe);
}

// Changes bytes in place and puts the modification time back as it was (the
// change time moves on: nothing but the kernel sets it).
void change_in_place(const fs::path& path, const std::function<void(int fd)>& change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  change(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

void flip_byte(int fd, off_t at) {
  unsigned char b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  b ^= 0x20;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
}

class CheckModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry.id = "m";
    entry.name = "model";
    entry.file_name = "m.quib";
    plain = random_bytes(qv::kRecordPlainSize + 5000, 21);  // two records
    whole = sealed(1, plain);
    write_file(model, whole);
  }

  common::Result<ModelFileCheck> check(const qv::KeyProvider* with, CheckDepth depth) {
    return check_model_file(model, entry, with, depth);
  }

  test_support::TempDir dir;
  fs::path model = dir / "m" / "m.quib";
  ModelEntry entry;
  Bytes plain, whole;
  qv::KeyProvider keys = provider(1);
  qv::KeyProvider other_keys = provider(2);
};

// A full check records the file; a later check of the cached file whose
// record still names it reads only the header, so even a key that would not
// open it does not fail it (the file was proven whole and has not changed).
TEST_F(CheckModelFileTest, AWholeFileIsRecordedAndItsRecordSparesTheRecords) {
  auto fresh = check(&keys, CheckDepth::Fresh);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->verdict, Verdict::Whole);
  auto record = common::json::parse(read_file(check_record_path(model)));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["size"], whole.size());
  EXPECT_EQ((*record)["records"], true);

  auto cached = check(&other_keys, CheckDepth::Cached);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->verdict, Verdict::Whole);

  // A file just downloaded is checked in full whatever lies beside it.
  auto refetched = check(&other_keys, CheckDepth::Fresh);
  ASSERT_TRUE(refetched);
  EXPECT_EQ(refetched->verdict, Verdict::Removed);
  EXPECT_EQ(refetched->why->message, "Decryption failed: Chunk 0 failed: authentication failed");
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(fs::exists(check_record_path(model)));
  auto missing = check(&keys, CheckDepth::Cached);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->verdict, Verdict::Missing);

  // A record that cannot be read vouches for nothing.
  write_file(model, whole);
  ASSERT_EQ(check(&keys, CheckDepth::Fresh)->verdict, Verdict::Whole);
  write_file(check_record_path(model), std::string("{\"size\":"));
  auto unvouched = check(&other_keys, CheckDepth::Cached);
  ASSERT_TRUE(unvouched);
  EXPECT_EQ(unvouched->verdict, Verdict::Removed);
}

TEST_F(CheckModelFileTest, ARecordNeverVouchesForAnotherVersionOfTheFile) {
  const off_t second_record = static_cast<off_t>(whole.size() - 1000);
  struct Row {
    const char* name;
    const qv::KeyProvider* recorded_with;  // the full check that wrote the record
    std::function<void()> change;          // after it
    std::string why;
  };
  const std::string second_fails = "Decryption failed: Chunk 1 failed: authentication failed";
  const Row rows[] = {
      {"a byte changed, its time put back", &keys,
       [&] { change_in_place(model, [&](int fd) { flip_byte(fd, second_record); }); }, second_fails},
      {"cut short, its time put back", &keys,
       [&] { change_in_place(model, [&](int fd) { ASSERT_EQ(::ftruncate(fd, second_record), 0); }); }, second_fails},
      {"replaced by another file of the same length", &keys,
       [&] {
         write_file(dir / "other.quib", sealed(2, random_bytes(plain.size(), 22)));
         fs::rename(dir / "other.quib", model);
       },
       "Decryption failed: Chunk 0 failed: authentication failed"},
      {"the header damaged under a record made to name it", &keys,
       [&] {
         change_in_place(model, [&](int fd) { flip_byte(fd, 0); });
         struct stat st {};
         ASSERT_EQ(::stat(model.c_str(), &st), 0);
         auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
         const common::Json record{{"size", st.st_size}, {"mtime_ns", ns(st.st_mtim)}, {"ctime_ns", ns(st.st_ctim)},
                                   {"inode", st.st_ino}, {"device", st.st_dev},        {"records", true}};
         write_file(check_record_path(model), record.dump());
       },
       "Invalid .quib file: Bad magic: expected QUIB, got [113, 85, 73, 66]"},
      // Without a key only the header and the record lengths were checked: a
      // key configured since then has the records read.
      {"checked without a key, a key now", nullptr, {}, second_fails},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(model, whole);
    if (row.recorded_with == nullptr) {
      change_in_place(model, [&](int fd) { flip_byte(fd, second_record); });
    }
    auto first = check(row.recorded_with, CheckDepth::Fresh);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->verdict, Verdict::Whole);
    if (row.change) row.change();

    auto cached = check(&keys, CheckDepth::Cached);
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_EQ(cached->verdict, Verdict::Removed);
    EXPECT_EQ(cached->why ? cached->why->message : "", row.why);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_FALSE(fs::exists(check_record_path(model)));
  }
}

// The manifest's size and digest still decide where it names them.
TEST_F(CheckModelFileTest, TheManifestsSizeAndDigestComeFirst) {
  for (auto depth : {CheckDepth::Cached, CheckDepth::Fresh}) {
    write_file(model, whole);
    entry.size_bytes = whole.size() + 1;
    entry.hash = std::string(64, '0');
    auto r = check(&keys, depth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->verdict, Verdict::Removed);
    EXPECT_EQ(r->why->message, "Integrity check failed for m.quib: expected " + std::string(64, '0') + ", got " +
                                   (depth == CheckDepth::Fresh ? "mismatch after download" : "mismatch"));
    EXPECT_EQ(r->why->kind, "integrity_failed");
    EXPECT_FALSE(fs::exists(model));
  }
}

}  // namespace
}  // namespace ovri::models
