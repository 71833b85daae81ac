// The desktop program itself under a virtual display and a private session
// bus: it starts with its window and embedded page, holds the single-instance
// name, takes second launches' addresses (also from a terminal without the
// display), refuses a second window on its data folder to a launch that
// cannot reach it, and ends cleanly on SIGTERM. The test re-runs itself under
// `xvfb-run` and `dbus-run-session`.

#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_support/process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInner = "VELMORA_PROGRAM_TEST_INNER";

double screen_stddev() {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1440, 900);
  if (shot == nullptr) return 0.0;
  const int n = gdk_pixbuf_get_n_channels(shot), w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot),
            stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  double sum = 0, sq = 0, count = 0;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      for (int c = 0; c < 3; ++c) {
        double v = px[y * stride + x * n + c];
        sum += v;
        sq += v * v;
        count += 1;
      }
    }
  }
  g_object_unref(shot);
  double mean = sum / count;
  return std::sqrt(std::max(0.0, sq / count - mean * mean));
}

bool name_owned() {
  auto r = test_support::run(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
       "--method", "org.freedesktop.DBus.NameHasOwner", "com.tarnic.velmora"},
      {.timeout_seconds = 60});
  return r.exit_code == 0 && r.out.find("true") != std::string::npos;
}

// The services note the test starts the program with, and the window title it makes.
constexpr const char* kNote = "local stand-in services, models with random weights";
const std::string kTitle = std::string("Velmora - ") + kNote;

// "32, 32, argb, argb, ..." of the window titled kTitle (_NET_WM_ICON).
std::string window_icon() {
  auto tree = test_support::run({"xwininfo", "-root", "-tree"}, {.timeout_seconds = 60});
  auto at = tree.out.find("\"" + kTitle + "\": (");
  if (at == std::string::npos) return "no window titled " + kTitle + ":\n" + tree.out;
  auto line_start = tree.out.rfind('\n', at) + 1;
  std::string id = tree.out.substr(line_start, at - line_start);
  id.erase(0, id.find_first_not_of(' '));
  id = id.substr(0, id.find(' '));
  auto prop = test_support::run({"xprop", "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+", "_NET_WM_ICON"},
                                {.timeout_seconds = 60});
  auto eq = prop.out.find('=');
  if (eq == std::string::npos) return "no icon: " + prop.out + prop.err;
  std::string values = prop.out.substr(eq + 1);
  while (!values.empty() && (values.back() == '\n' || values.back() == ' ')) values.pop_back();
  values.erase(0, values.find_first_not_of(' '));
  return values;
}

// The same text from RGBA bytes: width, height, then each pixel as A<<24|R<<16|G<<8|B.
std::string expected_icon(const std::string& rgba) {
  std::string out = "32, 32";
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rgba[i + k])); };
    out += ", " + std::to_string((b(3) << 24) | (b(0) << 16) | (b(1) << 8) | b(2));
  }
  return out;
}

TEST(DesktopProgram, StartsShowsThePageAndTakesDeepLinks) {
  if (std::getenv(kInner) == nullptr) {
    ASSERT_TRUE(test_support::have_program("xvfb-run")) << "xvfb-run is missing (package xvfb)";
    ASSERT_TRUE(test_support::have_program("dbus-run-session")) << "dbus-run-session is missing (package dbus)";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = test_support::run({"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", "dbus-run-session", "--", self,
                                "--gtest_filter=DesktopProgram.StartsShowsThePageAndTakesDeepLinks"},
                               {.env = {std::string(kInner) + "=1"}, .timeout_seconds = 200});
    EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << r.err;
    return;
  }
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  const double blank = screen_stddev();

  test_support::TempDir home;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (std::string extra :
       {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_STATE_HOME=" + (home / "state").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
        std::string("NO_COLOR=1"), std::string("VELMORA_SERVICES_NOTE=") + kNote,
        // Root in CI cannot use the web process sandbox; test runs only.
        std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"), std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1")}) {
    env_text.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELMORA_PROGRAM_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!name_owned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(name_owned()) << "the program never took its single-instance name";
  // It runs under its own name: ps, top and pgrep find it.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(comm), {}), "velmora\n");
  const auto found = test_support::run({"pgrep", "-x", "velmora"});
  EXPECT_NE(("\n" + found.out).find("\n" + std::to_string(pid) + "\n"), std::string::npos)
      << "pgrep -x velmora: " << found.out << found.err;

  // The stand-in or real interface paints the window.
  double shown = 0;
  while ((shown = screen_stddev()) <= blank + 15.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(shown, blank + 15.0) << "the window stayed blank";
  if (const char* keep = std::getenv("VELMORA_KEEP_SCREENSHOT")) {
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1440, 900)) {
      gdk_pixbuf_save(shot, keep, "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }

  // The window carries the product mark as its icon: the same pixels as the
  // desktop entry's PNG (read by ffmpeg), as the window manager sees them.
  auto png = test_support::run(
      {"ffmpeg", "-loglevel", "error", "-i", VELMORA_ICON_PNG, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  ASSERT_EQ(png.exit_code, 0) << png.err;
  ASSERT_EQ(png.out.size(), 32u * 32u * 4u);
  const std::string shown_icon = window_icon(), wanted_icon = expected_icon(png.out);
  EXPECT_TRUE(shown_icon == wanted_icon) << "window icon: " << shown_icon.substr(0, 120)
                                         << "...\nexpected:    " << wanted_icon.substr(0, 120) << "...";

  // Second launches on the same data folder. One that reaches the window on
  // the session bus hands its address over and ends; one that cannot (no bus,
  // or another session's bus, as from another terminal or machine login)
  // says so and ends without a window of its own.
  std::vector<std::string> env_extra(env_text.end() - 8, env_text.end());
  const std::string link = "velmora://auth/callback?code=x";
  struct Launch {
    const char* name;
    std::vector<std::string> command;  // before the program and the address
    int exit_code;
  };
  const Launch launches[] = {
      {"the same session", {}, 0},
      {"the same session bus, no display", {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, 0},
      {"no session bus", {"env", "-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmora-bus"}, 3},
      {"another session's bus", {"dbus-run-session", "--"}, 3},
  };
  for (const Launch& launch : launches) {
    SCOPED_TRACE(launch.name);
    std::vector<std::string> argv = launch.command;
    argv.insert(argv.end(), {program, link});
    const auto started = std::chrono::steady_clock::now();
    auto second = test_support::run(argv, {.env = env_extra, .timeout_seconds = 60});
    EXPECT_EQ(second.exit_code, launch.exit_code) << second.err;
    if (launch.exit_code != 0) {
      EXPECT_NE(second.err.find("is already running on this data folder (" + (home / "data").string() +
                                "), and this launch cannot reach it"),
                std::string::npos)
          << second.err;
      EXPECT_NE(second.err.find("process " + std::to_string(pid)), std::string::npos) << second.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the first instance ended";
    EXPECT_TRUE(name_owned()) << "the first instance lost its name";
  }
  // A launch's OpenMP runtime starts once, with the short spin: libgomp's own
  // report when it starts (OMP_DISPLAY_ENV).
  auto reported = test_support::run(
      {"env", "-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV=VERBOSE", program, link},
      {.env = env_extra, .timeout_seconds = 60});
  EXPECT_EQ(reported.exit_code, 0) << reported.err;
  std::size_t runtime_starts = 0;
  for (auto at = reported.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN"); at != std::string::npos;
       at = reported.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN", at + 1)) {
    ++runtime_starts;
  }
  EXPECT_EQ(runtime_starts, 1u) << reported.err;
  EXPECT_NE(reported.err.find("  GOMP_SPINCOUNT = '20000'\n"), std::string::npos) << reported.err;

  // None of them started the application: the log holds the window's start alone.
  std::string log;
  for (const auto& file : fs::directory_iterator(home / "state/Velmora")) {
    auto text = test_support::run({"cat", file.path().string()});
    log += text.out;
  }
  std::size_t starts = 0;
  for (auto at = log.find("velmora-app starting"); at != std::string::npos;
       at = log.find("velmora-app starting", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
  EXPECT_NE(log.find(kNote), std::string::npos) << "the log does not name the services: " << log;

  ::kill(pid, SIGTERM);
  int status = -1;  // not "exited 0" while it still runs
  for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A launch with an address that finds no window on its data folder (as from
// a bare terminal, while the window runs with other folders) says so, with
// the folder it looked at and where the window's launcher is; one that cannot
// open a window either ends with that text, not the display error alone.
TEST(DesktopProgram, AnAddressWithNoWindowWaitingForItIsNotDroppedSilently) {
  test_support::TempDir home;
  const std::string data = (home / "data").string();
  auto launch = test_support::run(
      {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmora-bus",
       VELMORA_PROGRAM_PATH, "velmora://auth/callback?code=abc"},
      {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + data, "XDG_STATE_HOME=" + (home / "state").string(),
               "XDG_CACHE_HOME=" + (home / "cache").string(), "NO_COLOR=1"},
       .timeout_seconds = 120});
  EXPECT_NE(launch.exit_code, 0) << launch.err;
  EXPECT_NE(launch.exit_code, -1) << "killed: " << launch.err;
  const std::string looked = "no Velmora window is running on this data folder (" + data + ")";
  const std::string cannot_open =
      "this launch cannot open one either (failed to open the display), so the velmora:// address was not used";
  EXPECT_NE(launch.err.find(looked + "; " + cannot_open), std::string::npos) << launch.err;
  EXPECT_NE(launch.err.find("VELMORA_STAND_INS_HOME/velmora"), std::string::npos) << launch.err;
  // The one-time code stays out of what a terminal shows.
  EXPECT_EQ(launch.err.find("code=abc"), std::string::npos) << launch.err;
  // The window lock was let go: a later window may start on this folder.
  auto lock = test_support::run({"flock", "-n", (home / "data/velmora/window.lock").string(), "true"});
  EXPECT_EQ(lock.exit_code, 0) << lock.err;
}

}  // namespace
