#pragma once
// What a release needs, made at test time with real tools: minisign key pairs
// and signatures (Debian's minisign), packages (tar, or Debian's Python for
// archives that tar would not write), Base64 (coreutils).

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace release_kit {

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string setting;  // Base64 of the public key file, as VELMORA_UPDATER_PUBKEY holds it
};

// A new key pair without a password in `dir`/<name>.pub and .key.
KeyPair make_key(const std::filesystem::path& dir, const std::string& name);

// The manifest's `signature` for `file`: Base64 of the .minisig file that
// minisign writes with `comment` as its trusted comment (`legacy`: -l).
std::string sign(const KeyPair& key, const std::filesystem::path& file, const std::string& comment,
                 bool legacy = false);

std::string base64(const std::string& bytes);

// A gzip'd tar package whose bin/velmora is a shell script printing
// `{"report":"restarted","data":"<version>"}`.
std::filesystem::path make_package(const std::filesystem::path& dir, const std::string& version);

// A build folder as the scripts read it: the project version in
// CMakeCache.txt and bin/velmora, a script printing
// `{"report":"restarted","data":"<said>"}` (`said`: the version when empty).
std::filesystem::path fake_build(const std::filesystem::path& dir, const std::string& version,
                                 const std::string& said = {});

// A per-user install below `root` holding `version` as current (its
// bin/velmora a small script); answers `root`.
std::filesystem::path make_installed(const std::filesystem::path& root, const std::string& version);

// Every path below `root` with its kind ("dir/", "link -> target"), to tell
// whether an install left a layout as it was.
std::set<std::string> snapshot(const std::filesystem::path& root);

// Gzip'd tar archives written by Python's tarfile from `script` (lines of
// Python run with the archive open as `t`; helpers add_file(name, data, mode)
// and add(name, tarfile.SYMTYPE / CHRTYPE / ..., target) are defined).
// Several of them are written in one run of Python (it takes a while to start).
void python_archives(const std::vector<std::pair<std::filesystem::path, std::string>>& archives);

}  // namespace release_kit
