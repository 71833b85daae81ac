/*
 * Drives serve_local_file, which turns a request path, an optional range header and an AssetScope
 * into a status, headers and a body, and tests glob_match on its own. For each test the fixture
 * builds a fresh tree of files, links, a folder and a FIFO; a test encodes a path from that tree,
 * sends it with a scope and compares the answer. Bodies are collected by drain and compared with
 * bytes that pattern_bytes computes again, so a wrong offset shows up as wrong content.
 */
#include "platform/shell/local_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/shell/byte_range.h"
#include "test_support/temp_dir.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

// The last two patterns name no folder, yet the tests expect them to hold only below home or an
// extra root: outside/c.wav is refused until its folder is passed as a root.
const std::vector<std::string> kScope = {"$DOCUMENT/Velmora/**", "$HOME/Documents/Velmora/**", "**/*.wav", "**/*.mp3"};

// Bytes 256 apart always differ, because i * 7 repeats after 256 steps but i / 251 has grown by
// then: byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1. A read that starts 256 bytes off therefore
// cannot pass.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller goes on.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// "/" + the absolute path with every reserved character escaped, as the
// page's convertFileSrc builds it.
std::string encoded(const fs::path& p) {
  // Slashes inside the path are escaped as well, so "/tmp/a b" becomes "/%2Ftmp%2Fa%20b".
  std::string out = "/";
  // Taken as unsigned because std::isalnum is undefined for negative values, which bytes above
  // 0x7f could be as plain char.
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The answer's bytes, read in small pieces as the web view would (pieces of
// 7 bytes cross every boundary between texts and file spans).
std::string drain(const LocalFileResponse& r) {
  // Without a file_body the whole answer is already in body.
  if (!r.file_body) return r.body;
  std::string out;
  char buf[7];
  for (;;) {
    long long n = r.file_body->read(buf, sizeof buf);
    // A failed read gives a text that matches no expected body, so it cannot pass for a short
    // file.
    if (n < 0) return "<read error>";
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    outside = dir.path() / "outside";
    write(home / "Documents/Velmora/song.flac", "flac bytes");
    write(home / "Music/take 1.wav", pattern_bytes(4000));
    write(home / "Music/b.flac", "flac");
    write(home / "Music/c.mp3", "mp3");
    write(outside / "c.wav", "wav outside");
    write(outside / "secret.flac", "secret");
    fs::create_symlink(outside / "secret.flac", home / "Music/link.wav");
    fs::create_symlink(outside / "secret.flac", home / "Documents/Velmora/escape");
    fs::create_directories(home / "Music/folder.wav");
    // Opening a FIFO for reading normally blocks until a writer appears, which is what the time
    // limit in ScopeAndStatus guards against.
    EXPECT_EQ(::mkfifo((home / "Music/pipe.wav").c_str(), 0600), 0);
  }
  // The callback holds its own copy of the roots, so it stays valid after the parameter is gone.
  AssetScope scope(std::vector<fs::path> roots = {}) const {
    return AssetScope(kScope,
                      {.home = home, .documents = home / "Documents", .extra_roots = [roots] { return roots; }});
  }
  test_support::TempDir dir;
  fs::path home, outside;
};

TEST_F(LocalFile, ScopeAndStatus) {
  struct Row {
    const char* name;
    std::string path;
    int status;
  };
  // A missing file gives 404 only inside the scope; outside it the answer is 403, the same as for
  // a file that exists there. Links, climbing paths, folders and FIFOs get 403 too, and a path
  // that cannot be decoded gets 400.
  const std::vector<Row> rows = {
      {"wav below home", encoded(home / "Music/take 1.wav"), 200},
      {"mp3 below home", encoded(home / "Music/c.mp3"), 200},
      {"any file in the Velmora documents folder", encoded(home / "Documents/Velmora/song.flac"), 200},
      {"flac outside the Velmora folder", encoded(home / "Music/b.flac"), 403},
      {"wav outside home and the storage folders", encoded(outside / "c.wav"), 403},
      {"link named .wav to a flac elsewhere", encoded(home / "Music/link.wav"), 403},
      {"link in the Velmora folder to a file elsewhere", encoded(home / "Documents/Velmora/escape"), 403},
      {"climbing with ../", encoded(home / "Music/../../outside/c.wav"), 403},
      {"climbing with an encoded ../", "/" + (home / "Music").string() + "/..%2F..%2Foutside%2Fc.wav", 403},
      {"missing wav in scope", encoded(home / "Music/missing.wav"), 404},
      {"missing file out of scope", encoded(outside / "missing.flac"), 403},
      {"a folder named .wav", encoded(home / "Music/folder.wav"), 403},
      {"a FIFO named .wav", encoded(home / "Music/pipe.wav"), 403},
      {"path encoded level by level", (home / "Music/c.mp3").string(), 200},
      {"broken escape", "/%2", 400},
      {"NUL byte", "/%00", 400},
  };
  AssetScope s = scope();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every answer comes at once: a FIFO must not hold the request.
    auto served = std::async(std::launch::async, [&] { return serve_local_file(row.path, std::nullopt, s); });
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening the FIFO for both reading and writing supplies the writer that a blocked open
      // waits for. Without it, wait() and the destructor of the std::async future could hang the
      // whole test. The descriptor is kept until the request has ended.
      const int release = ::open((home / "Music/pipe.wav").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ADD_FAILURE() << "the request waited on " << row.path;
      served.wait();
      if (release >= 0) ::close(release);
      continue;
    }
    EXPECT_EQ(served.get().status, row.status);
  }
}

TEST_F(LocalFile, StorageFoldersWidenTheAudioPatterns) {
  AssetScope s = scope({outside});
  EXPECT_EQ(serve_local_file(encoded(outside / "c.wav"), std::nullopt, s).status, 200);
  EXPECT_EQ(serve_local_file(encoded(outside / "secret.flac"), std::nullopt, s).status, 403);
  // The whole disk never counts as a storage folder.
  AssetScope root = scope({"/"});
  EXPECT_EQ(serve_local_file(encoded(outside / "c.wav"), std::nullopt, root).status, 403);
}

TEST_F(LocalFile, ByteRanges) {
  const std::string all = pattern_bytes(4000);
  const std::string path = encoded(home / "Music/take 1.wav");
  AssetScope s = scope();

  LocalFileResponse whole = serve_local_file(path, std::nullopt, s);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.content_type, "audio/wav");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Length"), "4000");
  EXPECT_EQ(drain(whole), all);

  struct Row {
    const char* name;
    const char* range;
    // Both ends are inclusive, as in the header, so the length is last - first + 1: 1024 for
    // 0-1023.
    uint64_t first, last;
  };
  // With 4000 bytes, the suffix "-100" starts at 4000 - 100 = 3900, and an end of 9999 is cut to
  // 3999.
  const Row rows[] = {
      {"first KiB", "bytes=0-1023", 0, 1023},       {"open end", "bytes=3990-", 3990, 3999},
      {"suffix", "bytes=-100", 3900, 3999},         {"end past the file", "bytes=3000-9999", 3000, 3999},
      {"spaces and case", "Bytes= 10-19 ", 10, 19},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalFileResponse r = serve_local_file(path, row.range, s);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes {}-{}/4000", row.first, row.last));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(row.last - row.first + 1));
    // Nothing is read until the web view asks for the bytes.
    EXPECT_TRUE(r.body.empty());
    // Must stop the test here, since the next lines dereference file_body.
    ASSERT_TRUE(r.file_body);
    EXPECT_EQ(r.file_body->size(), row.last - row.first + 1);
    EXPECT_EQ(drain(r), all.substr(row.first, row.last - row.first + 1));
  }

  LocalFileResponse multi = serve_local_file(path, "bytes=0-1,10-12", s);
  EXPECT_EQ(multi.status, 206);
  ASSERT_TRUE(multi.content_type.starts_with("multipart/byteranges; boundary="));
  // The boundary is chosen by the server, so the expected body has to be built from the one in the
  // answer.
  const std::string boundary = multi.content_type.substr(std::string("multipart/byteranges; boundary=").size());
  const std::string expected =
      "--" + boundary + "\r\nContent-Type: audio/wav\r\nContent-Range: bytes 0-1/4000\r\n\r\n" + all.substr(0, 2) +
      "\r\n--" + boundary + "\r\nContent-Type: audio/wav\r\nContent-Range: bytes 10-12/4000\r\n\r\n" +
      all.substr(10, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(multi.body.empty());
  EXPECT_EQ(drain(multi), expected);
  // The length counts the delimiters and part headers too, not just the 2 + 3 bytes of file data.
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(expected.size()));

  // A start at or past the end cannot be met; the 416 answer still tells the file's size.
  LocalFileResponse beyond = serve_local_file(path, "bytes=5000-", s);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */4000");

  // A range that cannot be understood, or that ends before it starts, is ignored and the whole
  // file is sent instead of an error.
  for (const char* ignored : {"items=0-1", "bytes=", "bytes=9-3", "bytes=a-b"}) {
    SCOPED_TRACE(ignored);
    LocalFileResponse r = serve_local_file(path, ignored, s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(drain(r), all);
  }
}

TEST(GlobMatch, Patterns) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Row rows[] = {
      {"/home/u/Documents/Velmora/**", "/home/u/Documents/Velmora/a/b/c.flac", true},
      {"/home/u/Documents/Velmora/**", "/home/u/Documents/Velmora", true},
      {"/home/u/Documents/Velmora/**", "/home/u/Documents/Velmoraa/x", false},
      {"/home/u/**/*.wav", "/home/u/x.wav", true},
      {"/home/u/**/*.wav", "/home/u/a/b/x.wav", true},
      {"/home/u/**/*.wav", "/home/u/a/b/x.wave", false},
      {"/home/u/**/*.wav", "/home/v/x.wav", false},
      {"**/*.mp3", "/any/where/x.mp3", true},
      {"main", "main", true},
      {"main", "settings", false},
      {"ma?n", "main", true},
      {"*", "anything", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.path);
    EXPECT_EQ(glob_match(row.pattern, row.path), row.match);
  }
}

}  // namespace
}  // namespace platform::shell
