/*
 * Makes the keys, signatures, packages and install folders of the updater tests by running
 * command-line tools and writing small shell scripts. A key pair comes first, since sign reads its
 * secret file, and a package must exist before it is signed. A tool that fails is recorded as a
 * test failure, but the helpers still return, so the calling test goes on. Results are files below
 * the folder given by the caller, or Base64 text read back from them.
 */
#include "release_kit.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support/files.h"
#include "test_support/process.h"

namespace release_kit {

namespace fs = std::filesystem;

namespace {

// ASSERT_EQ needs a function returning void and leaves this one only. After a failure the caller
// carries on and may read a file that was not written.
void run_ok(const std::vector<std::string>& argv, const std::string& input = {}) {
  auto r = test_support::run(argv, {.stdin_text = input, .timeout_seconds = 60});
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " failed: " << r.out << r.err;
}

}  // namespace

std::string base64(const std::string& bytes) {
  // Without -w0 the tool breaks its output into lines of 76 characters, and the text would no
  // longer be one unbroken setting or JSON value.
  auto r = test_support::run({"base64", "-w0"}, {.stdin_text = bytes});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".pub"), dir / (name + ".key"), ""};
  run_ok({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  // Read after minisign has run, because the public key file does not exist before.
  key.setting = base64(test_support::read_file(key.public_file));
  return key;
}

std::string sign(const KeyPair& key, const fs::path& file, const std::string& comment, bool legacy) {
  // The two kinds of signature get separate files. Signing the same file again in the same way
  // replaces the earlier one, so callers keep the returned text.
  const fs::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv{"minisign",   "-S", "-s",   key.secret_file.string(), "-m", file.string(), "-x",
                                out.string(), "-t", comment};
  if (legacy) argv.push_back("-l");
  run_ok(argv);
  return base64(test_support::read_file(out));
}

fs::path make_package(const fs::path& dir, const std::string& version) {
  // One stage folder for each version keeps two packages made in the same folder from mixing.
  const fs::path stage = dir / ("stage-" + version);
  test_support::write_file(stage / "bin/velmora",
                           "#!/bin/sh\necho '{\"report\":\"restarted\",\"data\":\"" + version + "\"}'\n");
  // This is mode 755. tar records it, so the unpacked program can be run.
  fs::permissions(stage / "bin/velmora", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  test_support::write_file(stage / "share/velmora/VERSION", version + "\n");
  const fs::path package = dir / ("velmora-" + version + "-linux-x86_64.tar.gz");
  // Packing "." from inside the stage puts bin/ and share/ at the top of the archive, without the
  // stage's name before them.
  run_ok({"tar", "-C", stage.string(), "-czf", package.string(), "."});
  return package;
}

fs::path fake_build(const fs::path& dir, const std::string& version, const std::string& said) {
  test_support::write_file(dir / "CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=" + version + "\n");
  // A text in said makes the program report another version than the one in CMakeCache.txt.
  test_support::write_file(dir / "bin/velmora", "#!/bin/sh\necho '{\"report\":\"restarted\",\"data\":\"" +
                                                    (said.empty() ? version : said) + "\"}'\n");
  fs::permissions(dir / "bin/velmora", fs::perms::owner_all);
  return dir;
}

fs::path make_installed(const fs::path& root, const std::string& version) {
  const fs::path program = root / "versions" / version / "bin/velmora";
  test_support::write_file(program, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(program, fs::perms::owner_all);
  // The target is relative to root, and tests compare it as it stands, for example
  // "versions/0.4.2". Creating the link throws if current exists, so a root can be set up once.
  fs::create_directory_symlink("versions/" + version, root / "current");
  return root;
}

std::set<std::string> snapshot(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are asked about first because is_directory follows them and would show a link to a
    // folder as a folder. The iterator does not descend into such links by default.
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else {
      out.insert(rel + (it->is_directory() ? "/" : ""));
    }
  }
  return out;
}

void python_archives(const std::vector<std::pair<fs::path, std::string>>& archives) {
  // The helpers write to the archive that is open at the time, `t`.
  std::string program =
      "import io, sys, tarfile\n"
      "def add_file(name, data=b'#!/bin/sh\\n', mode=0o755):\n"
      "    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode\n"
      "    t.addfile(info, io.BytesIO(data))\n"
      "def add(name, kind, target=''):\n"
      "    info = tarfile.TarInfo(name); info.type = kind; info.linkname = target\n"
      "    t.addfile(info)\n";
  // The empty third argument is replaced by the program once it is complete.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", ""};
  for (size_t i = 0; i < archives.size(); ++i) {
    // Under -c, sys.argv[0] is "-c" itself, so the first archive's path is argument 1.
    program += "with tarfile.open(sys.argv[" + std::to_string(i + 1) + "], 'w:gz') as t:\n";
    std::istringstream lines(archives[i].second);
    // Four more spaces put each line inside the with block; indentation within the script is kept.
    for (std::string line; std::getline(lines, line);) program += "    " + line + "\n";
    fs::create_directories(archives[i].first.parent_path());
    argv.push_back(archives[i].first.string());
  }
  argv[2] = program;
  run_ok(argv);
}

}  // namespace release_kit
