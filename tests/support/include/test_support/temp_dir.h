#pragma once
// A temporary folder removed at the end of the test, and a temporary home that
// points every application folder below it.

#include <filesystem>
#include <string>

#include "common/paths.h"

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets common::paths to a fresh environment below a temporary folder for the
// life of the object, and restores the previous one afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }

 private:
  TempDir dir_;
  common::paths::Environment previous_;
};

// The reference outputs of the separation networks (tests/fixtures/oracle).
std::filesystem::path oracle_dir();
// A file or folder below oracle_dir(); throws std::runtime_error naming the
// path when it is not there, so a missing fixture fails with its name.
std::filesystem::path oracle_fixture(const std::filesystem::path& sub);
// Source and build folders of this project.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace test_support
