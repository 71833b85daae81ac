#pragma once
// A temporary folder removed at the end of the test, and a temporary home that
// points every application folder below it.

#include <filesystem>
#include <string>

#include "common/paths.h"

namespace test_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets common::paths to a fresh environment below a temporary folder for the
// life of the object, and restores the previous one afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_.path() / "home"; }

 private:
  TempDir dir_;
  common::paths::Environment previous_;
};

// The shared fixtures folder (../shared beside the clone).
fs::path shared_dir();
// The oracle fixtures folder.
fs::path oracle_dir();
// Source and build folders of this project.
fs::path source_dir();
fs::path binary_dir();

}  // namespace test_support
