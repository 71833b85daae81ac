/*
 * Gives tests a directory of their own and locates the source, binary and fixture trees. TempDir
 * makes the directory and removes it with its contents; TempHome builds a home in one and makes it
 * the current path set until it is destroyed. The source and binary locations come from
 * environment variables, with built-in defaults.
 */
#include "test_support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, which would block the removal. Errors go
  // into ec, as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TempHome::TempHome() : previous_(common::paths::current()) {
  auto env = common::paths::under(dir_.path());
  fs::create_directories(*env.home);
  fs::create_directories(*env.xdg_runtime_dir);
  fs::create_directories(*env.tmpdir);
  common::paths::set_current(env);
}

// The body runs before dir_ is destroyed, so the old paths are back before the tree is removed.
TempHome::~TempHome() { common::paths::set_current(previous_); }

static fs::path from_env(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  return (v != nullptr && *v != '\0') ? fs::path(v) : fallback;
}

fs::path source_dir() { return from_env("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT); }
fs::path binary_dir() { return from_env("VELMORA_BINARY_DIR", VELMORA_BINARY_DIR_DEFAULT); }
fs::path oracle_dir() { return source_dir() / "tests" / "fixtures" / "oracle"; }

fs::path oracle_fixture(const fs::path& sub) {
  fs::path path = oracle_dir() / sub;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw std::runtime_error("missing test fixture: " + path.string());
  return path;
}

}  // namespace test_support
