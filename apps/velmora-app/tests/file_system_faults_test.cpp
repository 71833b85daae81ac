// File-system calls that fail at the wrong moment. The file system's `stat`
// is replaced in this program: for a file named "vanishing.bin" only the
// first call succeeds, as if another process deleted it right after it was
// seen; "/opt/homebrew/bin/uv" (a place start-up looks for a program) is a
// permission error. Every other path is passed through.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "commands/devtools/purge_model_cache.h"
#include "compose/startup.h"
#include "test_support/temp_dir.h"

namespace {
std::mutex g_seen_mutex;
std::map<std::string, int> g_seen;  // calls per vanishing path
}  // namespace

extern "C" int stat(const char* path, struct stat* buf) {
  using Real = int (*)(const char*, struct stat*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "stat"));
  if (std::strcmp(path, "/opt/homebrew/bin/uv") == 0) {
    errno = EACCES;
    return -1;
  }
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, "vanishing.bin") == 0) {
    std::lock_guard lock(g_seen_mutex);
    if (g_seen[path]++ > 0) {
      errno = ENOENT;
      return -1;
    }
  }
  return real(path, buf);
}

namespace {

namespace fs = std::filesystem;

TEST(PurgeModelCache, AFileThatVanishesAfterItWasSeenIsCountedOnce) {
  test_support::TempDir dir;
  const auto cache = dir / "models";
  fs::create_directories(cache / "m");
  std::ofstream(cache / "m" / "vanishing.bin", std::ios::binary) << std::string(1 << 20, 'v');
  std::ofstream(cache / "m" / "kept.bin", std::ios::binary) << std::string(512 << 10, 'k');
  auto reply = velmora::app::commands::devtools::purge_model_cache(cache);
  ASSERT_TRUE(reply) << reply.error();
  // One look gave the entry and its size; a later failing look takes nothing
  // away (a failed size is never added as a number).
  EXPECT_EQ(reply->get<std::string>(), "Purged 2 files (1.5 MB)");
  EXPECT_FALSE(fs::exists(cache / "m"));
}

// Start-up asks for places that may exist: a folder it may not look into
// counts as nothing there, and start-up goes on.
TEST(StartUp, APlaceThatCannotBeLookedAtIsNotThere) {
  test_support::TempHome home;
  ::unsetenv("PROTEUSV_PATH");
  struct stat st {};
  ASSERT_NE(::stat("/opt/homebrew/bin/uv", &st), 0);
  ASSERT_EQ(errno, EACCES);
  auto state = velmora::app::compose::build_api_client();
  ASSERT_TRUE(state) << state.error().message;
  std::error_code ec;
  EXPECT_EQ((*state)->uv_path, fs::exists("/usr/local/bin/uv", ec) ? "/usr/local/bin/uv" : "uv");
}

}  // namespace
