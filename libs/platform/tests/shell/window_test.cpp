// The desktop window under a virtual display and a private session bus. The
// test re-runs itself under `xvfb-run` and `dbus-run-session`, then drives the
// probe program (the real shell with a fixture page) as a child process.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "common/json.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace {

using common::Json;
namespace fs = std::filesystem;

constexpr const char* kInner = "VELMORA_WINDOW_TEST_INNER";

// A child with its standard input and output on pipes, read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool started() const { return pid_ > 0; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line, or nullopt when the deadline passes or the output ends.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Exit status, waiting at most `seconds`; -1 when it did not end.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(100000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
  bool waited_ = false;
};

// Reads reports until `name` arrives; keeps every report seen.
std::optional<Json> await_report(Child& child, std::map<std::string, Json>& seen, const std::string& name,
                                 int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!seen.contains(name)) {
    auto l = child.line(deadline);
    if (!l) return std::nullopt;
    Json j = Json::parse(*l, nullptr, false);
    if (j.is_object() && j.contains("report")) seen[j["report"].get<std::string>()] = j["data"];
  }
  return seen[name];
}

double pixel_stddev(const fs::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) return 0.0;
  const int n = gdk_pixbuf_get_n_channels(pixbuf), w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf),
            stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  double sum = 0, sq = 0, count = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = px[y * stride + x * n + c];
        sum += v;
        sq += v * v;
        count += 1;
      }
    }
  }
  g_object_unref(pixbuf);
  double mean = sum / count;
  return std::sqrt(std::max(0.0, sq / count - mean * mean));
}

// The window's default browser for https addresses: a program that gives up
// at once, as Chromium does for the root user.
void install_refusing_browser(const test_support::TempDir& dir) {
  const fs::path program = dir / "bin" / "refusing-browser";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho 'Running as root without --no-sandbox is not supported' >&2\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(dir / "data" / "applications");
  std::ofstream(dir / "data" / "applications" / "refusing-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Refusing Browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=refusing-browser.desktop\n";
}

std::vector<std::string> probe_env(const test_support::TempDir& dir) {
  install_refusing_browser(dir);
  return {"PROBE_HOME=" + (dir / "home").string(), "PROBE_SCREENSHOT=" + (dir / "window.png").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(), "GDK_BACKEND=x11", "NO_COLOR=1",
          // Root in CI cannot use the web process sandbox; test runs only.
          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"};
}

TEST(DesktopWindow, BridgeEventsSizeDeepLinkAndScreenshot) {
  if (std::getenv(kInner) == nullptr) {
    ASSERT_TRUE(test_support::have_program("xvfb-run")) << "xvfb-run is missing (package xvfb)";
    ASSERT_TRUE(test_support::have_program("dbus-run-session")) << "dbus-run-session is missing (package dbus)";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = test_support::run({"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", "dbus-run-session", "--", self,
                                "--gtest_filter=DesktopWindow.*"},
                               {.env = {std::string(kInner) + "=1"}, .timeout_seconds = 200});
    EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << r.err;
    return;
  }

  test_support::TempDir dir;
  fs::create_directories(dir / "home/Music");
  std::ofstream(dir / "home/Music/probe.wav", std::ios::binary) << std::string(4096, 'w');
  std::ofstream(dir / "home/Music/probe.flac", std::ios::binary) << std::string(64, 'f');
  const auto env = probe_env(dir);

  Child first({SHELL_PROBE_PATH}, env);
  ASSERT_TRUE(first.started());
  std::map<std::string, Json> seen;

  ASSERT_TRUE(await_report(first, seen, "ready", 90)) << "the page never became ready";
  EXPECT_FALSE(seen.contains("error")) << seen["error"];
  EXPECT_EQ(seen["reply"], Json({{"pong", 42}}));
  EXPECT_EQ(seen["event"], Json({{"value", 42}}));
  EXPECT_EQ(seen["acl"], Json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(seen["not-found"], Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(seen["opener"], Json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(seen["opener-started"], Json({{"ok", nullptr}}));
  EXPECT_EQ(seen["version"], "0.4.2");
  EXPECT_EQ(seen["launch"], nullptr);
  EXPECT_EQ(seen["slow"], "from a worker");
  // A call answered twice gets one answer (either), one never answered an error.
  ASSERT_TRUE(seen["twice"].contains("ok")) << seen["twice"];
  EXPECT_TRUE(seen["twice"]["ok"] == "first" || seen["twice"]["ok"] == "second") << seen["twice"];
  EXPECT_EQ(seen["dropped"], Json({{"err", "Command probe_dropped ended without an answer"}}));
  EXPECT_EQ(seen["deep"], Json({{"err", "invalid invoke message: JSON nested deeper than 128 levels"}}));
  EXPECT_EQ(seen["devtools"], "Main window not found");
  EXPECT_EQ(seen["asset-range"]["status"], 206);
  EXPECT_EQ(seen["asset-range"]["length"], 1024);
  EXPECT_EQ(seen["asset-range"]["range"], "bytes 0-1023/4096");
  EXPECT_NE(seen["asset-refused"], Json({{"ok", 200}})) << seen["asset-refused"];
  EXPECT_EQ(seen["ready"]["href"], "velmora://localhost/");
  // The style sheet arrives with its type and applies.
  EXPECT_EQ(seen["styles"]["background"], "rgb(244, 241, 234)");

  // The browser that gave up is reported to the page, with what to tell the user.
  auto failed = await_report(first, seen, "launch-failed", 60);
  ASSERT_TRUE(failed) << "the page never heard that the browser ended";
  const std::string root_note =
      ::geteuid() == 0 ? " You are running as the root user, and many browsers refuse to run as root." : "";
  EXPECT_EQ(*failed, Json({{"url", "https://id.example/login?client_id=probe"},
                           {"app", "Refusing Browser"},
                           {"exitStatus", 1},
                           {"reason", "Refusing Browser closed right after it started (exit status 1)." + root_note}}));

  auto size = await_report(first, seen, "size", 30);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, Json({{"width", 1440}, {"height", 900}}));
  auto shrunk = await_report(first, seen, "shrunk", 30);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(*shrunk, Json({{"width", 800}, {"height", 600}}));

  auto shot = await_report(first, seen, "screenshot", 30);
  ASSERT_TRUE(shot && shot->is_object()) << "no screenshot";
  EXPECT_GT(pixel_stddev(dir / "window.png"), 20.0) << "the window looks blank";

  // A second launch hands its address to the running instance and ends.
  auto second =
      test_support::run({SHELL_PROBE_PATH, "velmora://auth/callback?code=x"}, {.env = env, .timeout_seconds = 60});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  auto link = await_report(first, seen, "deep-link", 30);
  ASSERT_TRUE(link) << "the deep link never reached the page";
  EXPECT_EQ(*link, Json::array({"velmora://auth/callback?code=x"}));

  // Inline scripts are blocked by the page's policy.
  EXPECT_FALSE(seen.contains("inline-ran"));

  first.close_stdin();
  if (const char* keep = std::getenv("VELMORA_KEEP_SCREENSHOT"))
    fs::copy_file(dir / "window.png", keep, fs::copy_options::overwrite_existing);
  EXPECT_EQ(first.wait(30), 0);
}

}  // namespace

namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// One probe run with the media checks; the reports it made by "media-done".
std::map<std::string, Json> media_run(const std::vector<std::string>& env) {
  Child probe({SHELL_PROBE_PATH}, env);
  std::map<std::string, Json> seen;
  EXPECT_TRUE(probe.started());
  EXPECT_TRUE(await_report(probe, seen, "media-done", 120)) << "the media checks never finished";
  probe.close_stdin();
  EXPECT_EQ(probe.wait(30), 0);
  return seen;
}

}  // namespace

// On a screen smaller than the configured 1440 x 900 and without a window
// manager, the window opens no larger than the screen.
TEST(DesktopWindowSmallScreen, FirstSizeFitsTheWorkArea) {
  if (std::getenv(kInner) == nullptr) {
    ASSERT_TRUE(test_support::have_program("xvfb-run")) << "xvfb-run is missing (package xvfb)";
    ASSERT_TRUE(test_support::have_program("dbus-run-session")) << "dbus-run-session is missing (package dbus)";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = test_support::run({"xvfb-run", "-a", "-s", "-screen 0 1400x850x24", "dbus-run-session", "--", self,
                                "--gtest_filter=DesktopWindowSmallScreen.*"},
                               {.env = {std::string(kInner) + "=1"}, .timeout_seconds = 200});
    EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << r.err;
    return;
  }

  test_support::TempDir dir;
  fs::create_directories(dir / "home/Music");
  Child probe({SHELL_PROBE_PATH}, probe_env(dir));
  ASSERT_TRUE(probe.started());
  std::map<std::string, Json> seen;
  auto size = await_report(probe, seen, "size", 120);
  ASSERT_TRUE(size) << "the window never reported its size";
  EXPECT_EQ(*size, Json({{"width", 1400}, {"height", 850}}));
}

// The window's page may record from the microphone (and only that), records
// "audio/mp4" that decodes again, and keeps its browser database across runs.
TEST(DesktopWindowMedia, MicrophoneOnlyRecordingAndLastingDatabase) {
  if (std::getenv(kInner) == nullptr) {
    ASSERT_TRUE(test_support::have_program("xvfb-run")) << "xvfb-run is missing (package xvfb)";
    ASSERT_TRUE(test_support::have_program("ffprobe")) << "ffprobe is missing (package ffmpeg)";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = test_support::run({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", self,
                                "--gtest_filter=DesktopWindowMedia.*"},
                               {.env = {std::string(kInner) + "=1"}, .timeout_seconds = 300});
    EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << r.err;
    return;
  }

  test_support::TempDir dir;
  fs::create_directories(dir / "home/Music");
  auto env = probe_env(dir);
  env.push_back("PROBE_MEDIA=1");

  auto first = media_run(env);
  EXPECT_FALSE(first.contains("error")) << first["error"];
  EXPECT_EQ(first["idb-before"], Json({{"ok", nullptr}}));
  EXPECT_EQ(first["audio"], Json({{"ok", Json::array({"audio"})}}));
  EXPECT_EQ(first["video"], Json({{"err", "NotAllowedError"}}));
  EXPECT_GE(first["inputs"].get<int>(), 1);
  // GStreamer 1.22 records AAC in MP4 only (with gstreamer1.0-plugins-bad).
  EXPECT_EQ(first["formats"], Json::array({"audio/mp4"}));
  const Json& rec = first["recording"];
  ASSERT_TRUE(rec.contains("ok")) << rec;
  EXPECT_EQ(rec["ok"]["type"].get<std::string>().rfind("audio/mp4", 0), 0u) << rec["ok"]["type"];
  // The repaired recording (repeated boxes dropped) decodes in the page; its last
  // second may be missing, since WebKit sometimes never delivers the last fragment.
  EXPECT_GT(rec["ok"]["seconds"].get<double>(), 0.9) << rec["ok"]["raw"];
  EXPECT_LT(rec["ok"]["seconds"].get<double>(), rec["ok"]["held"].get<double>() + 1.0)
      << "longer than the recorder ran (" << rec["ok"]["held"] << " s)";

  const fs::path note = dir / "note.m4a";
  std::ofstream(note, std::ios::binary) << from_hex(rec["ok"]["hex"].get<std::string>());
  auto probe = test_support::run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", note.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "aac\n");
  auto decoded = test_support::run({"ffmpeg", "-v", "error", "-i", note.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.err, "") << "the repaired recording does not decode cleanly";

  // A new start of the program finds what the first one stored.
  auto second = media_run(env);
  EXPECT_EQ(second["idb-before"], Json({{"ok", "kept-across-runs"}}));
}
