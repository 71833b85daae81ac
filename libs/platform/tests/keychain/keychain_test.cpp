/*
 * Checks the file and memory keychains through their common interface, then how a setting string
 * selects a keychain and how injected failures come back. A lookup has three outcomes: an error,
 * success with an empty optional when the item is absent, and success with the secret. Tests that
 * touch the disk work in their own temporary folder. FileKeychain objects on one path share
 * nothing here but the file, so a value stored by one and found by another must have gone through
 * it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_keychain.h"
#include "test_support/temp_dir.h"

namespace {

using platform::FileKeychain;
using platform::MemoryKeychain;

// Masking with 0777 drops the file type and keeps the permission bits. A failed stat is reported
// but does not stop the test; st starts zeroed so that the return value is still defined.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Both keychains we own behave alike on the main road.
TEST(Keychain, LookupStoreReplaceAcrossKinds) {
  test_support::TempDir dir;
  // The folder "keys" does not exist yet: the first lookup must report absence, not an error, and
  // the first store must create the folder.
  std::vector<std::shared_ptr<platform::Keychain>> chains = {
      std::make_shared<MemoryKeychain>(), std::make_shared<FileKeychain>(dir / "keys" / "velmora.keychain")};
  for (auto& kc : chains) {
    SCOPED_TRACE(std::string(kc->kind()));
    auto absent = kc->lookup("tarnic", "tarnic-local:tarnic-db-key");
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_FALSE(absent->has_value());
    // Awkward characters survive the file format.
    const std::string secret = "line1\nline2\ttab\\back é";
    ASSERT_TRUE(kc->store("tarnic", "tarnic-local:tarnic-db-key", secret));
    // The file holds one item per line with tabs between its fields, so a tab or newline in a
    // service or account would split the item unless it is escaped.
    ASSERT_TRUE(kc->store("tar\tnic", "acc\nount", "other"));
    EXPECT_EQ(kc->lookup("tarnic", "tarnic-local:tarnic-db-key").value(), secret);
    EXPECT_EQ(kc->lookup("tar\tnic", "acc\nount").value(), "other");
    ASSERT_TRUE(kc->store("tarnic", "tarnic-local:tarnic-db-key", "replaced"));
    EXPECT_EQ(kc->lookup("tarnic", "tarnic-local:tarnic-db-key").value(), "replaced");
    // The service alone matches, which is not enough: both parts form the key.
    EXPECT_FALSE(kc->lookup("tarnic", "other").value().has_value());
  }
}

TEST(FileKeychain, FileIsPrivateAndPersists) {
  test_support::TempDir dir;
  const auto file = dir / "keys" / "velmora.keychain";
  ASSERT_TRUE(FileKeychain(file).store("s", "a", "v"));
  EXPECT_EQ(mode_of(file), 0600u);
  // The folder was made by the store itself, so its mode is the keychain's doing too.
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(FileKeychain(file).lookup("s", "a").value(), "v");
}

TEST(FileKeychain, RefusesFilesOthersCanRead) {
  test_support::TempDir dir;
  const auto file = dir / "velmora.keychain";
  // The temporary stream closes at the end of this statement, so the item is on disk before the
  // lookup. The item is valid, which leaves the mode as the only reason to refuse.
  std::ofstream(file) << "s\ta\tv\n";
  ::chmod(file.c_str(), 0644);
  auto r = FileKeychain(file).lookup("s", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Couldn't access platform secure storage: " + file.string() +
                                   " is readable by other users (mode must be 0600)");
}

TEST(FileKeychain, SecretThatIsNotTextIsReported) {
  test_support::TempDir dir;
  const auto file = dir / "velmora.keychain";
  // The byte 0xff never occurs in UTF-8. Storing it succeeds; the error comes only when the secret
  // is read back as text.
  ASSERT_TRUE(FileKeychain(file).store("s", "a", std::string("\xff\xfe", 2)));
  auto r = FileKeychain(file).lookup("s", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Data is not UTF-8 encoded");
}

// Four threads store ten items each, "0-0" to "3-9". If two stores read the same old contents and
// each wrote back its own version, one item would be lost. Each thread has its own FileKeychain,
// so a lock inside one object would not prevent that.
TEST(FileKeychain, ConcurrentWritersKeepEveryItem) {
  test_support::TempDir dir;
  const auto file = dir / "velmora.keychain";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; file is captured by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      FileKeychain kc(file);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(kc.store("s", std::to_string(t) + "-" + std::to_string(i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  FileKeychain kc(file);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kc.lookup("s", std::to_string(t) + "-" + std::to_string(i)).value(), "v");
}

TEST(Keychain, SettingChoosesTheKeychain) {
  struct Row {
    const char* name;
    // nullopt is an unset setting and "" one that is set but empty; both select the default,
    // secret-service.
    std::optional<std::string_view> setting;
    std::string kind;   // empty: error expected
    std::string error;  // exact error text
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, "secret-service", ""},
      {"empty", "", "secret-service", ""},
      {"explicit", "secret-service", "secret-service", ""},
      {"memory", "memory", "memory", ""},
      {"file", "file:/var/lib/velmora/keychain", "file", ""},
      {"relative file", "file:keys", "",
       "Platform secure storage failure: the file keychain needs an absolute file path, got 'keys'"},
      {"unknown", "plaintext", "",
       "Platform secure storage failure: unknown keychain setting 'plaintext' (expected secret-service, "
       "file:/path or memory)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = platform::keychain_from_setting(row.setting);
    if (row.kind.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ((*r)->kind(), row.kind);
    }
  }
}

TEST(MemoryKeychain, InjectedFailuresAreReturned) {
  MemoryKeychain kc;
  kc.fail_lookup(platform::keychain_no_access("denied"));
  auto r = kc.lookup("s", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Couldn't access platform secure storage: denied");
  kc.fail_lookup(std::nullopt);
  kc.fail_store(platform::keychain_failure("disk full"));
  auto s = kc.store("s", "a", "v");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "Platform secure storage failure: disk full");
  // A store that fails must leave no item behind.
  EXPECT_EQ(kc.item_count(), 0u);
}

}  // namespace
