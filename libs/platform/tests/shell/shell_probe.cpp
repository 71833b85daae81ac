// platform_shell_probe: runs the real desktop shell with a fixture page and
// reports what happens as JSON lines on standard output, for the window test.
//   {"report": NAME, "data": VALUE}
// The page reports through the command "probe_report"; the probe itself adds
// the window's size before and after a shrink below its minimum, and a
// screenshot. Closing standard input ends the probe.
// Environment: PROBE_SCREENSHOT (PNG path), PROBE_HOME (home folder for the
// asset scope; it must hold "Music/probe.wav"), PROBE_MEDIA (set: the page
// also reports microphone capture, recording and its browser database).

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "common/json.h"
#include "platform/shell/desktop_shell.h"

extern const platform::shell::AssetEntry shell_probe_assets[];
extern const std::size_t shell_probe_assets_count;

namespace {

using common::Json;
using namespace platform::shell;

std::mutex g_out;

void report(const std::string& name, const Json& data) {
  std::lock_guard lock(g_out);
  std::string line = Json{{"report", name}, {"data", data}}.dump();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

GtkWindow* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

Json window_size() {
  GtkWindow* w = main_window();
  if (w == nullptr) return nullptr;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return Json{{"width", width}, {"height", height}};
}

double pixel_stddev(GdkPixbuf* pixbuf) {
  const int n = gdk_pixbuf_get_n_channels(pixbuf), w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf),
            stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  double sum = 0, sq = 0;
  size_t count = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = px[y * stride + x * n + c];
        sum += v;
        sq += v * v;
        ++count;
      }
    }
  }
  double mean = sum / static_cast<double>(count);
  return std::sqrt(std::max(0.0, sq / static_cast<double>(count) - mean * mean));
}

// Grabs what the X server shows of the window (the page must have painted).
gboolean take_screenshot(gpointer data) {
  int* attempts = static_cast<int*>(data);
  GtkWindow* w = main_window();
  const char* path = std::getenv("PROBE_SCREENSHOT");
  if (w == nullptr || path == nullptr) {
    report("screenshot", nullptr);
    return G_SOURCE_REMOVE;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  double stddev = shot != nullptr ? pixel_stddev(shot) : 0.0;
  if (shot != nullptr && (stddev > 20.0 || ++*attempts >= 20)) {
    gdk_pixbuf_save(shot, path, "png", nullptr, nullptr);
    report("screenshot", Json{{"path", path}, {"stddev", stddev}});
    g_object_unref(shot);
    return G_SOURCE_REMOVE;
  }
  if (shot != nullptr) g_object_unref(shot);
  return G_SOURCE_CONTINUE;
}

gboolean report_shrunk(gpointer) {
  report("shrunk", window_size());
  static int attempts = 0;
  g_timeout_add(250, take_screenshot, &attempts);
  return G_SOURCE_REMOVE;
}

void on_page_ready() {
  report("size", window_size());
  // Ask for less than the minimum; the window must keep 800 x 600.
  if (GtkWindow* w = main_window()) gtk_window_resize(w, 300, 200);
  g_timeout_add(1000, report_shrunk, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = std::getenv("PROBE_HOME") != nullptr ? std::getenv("PROBE_HOME") : "/nonexistent";
  static AssetTable assets({shell_probe_assets, shell_probe_assets_count});
  static const CommandAuthority authority = [] {
    auto a = resolve_authority(
        builtin_modules(),
        {"core:default", "core:window:allow-create", "core:webview:allow-create-webview-window", "deep-link:default",
         "dialog:default", "drag:default", "opener:default", "process:default", "shell:default"},
        "main");
    return a ? *a : CommandAuthority{};
  }();

  std::shared_ptr<WindowHandle> window;
  ShellOptions options;
  options.application_id = "com.tarnic.velmora.probe";
  options.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' velmora-asset:";
  options.window.title = "Velmora";
  options.app_name = "Velmora";
  options.app_version = "0.4.2";
  options.app_identifier = "com.tarnic.velmora";
  options.assets = &assets;
  options.authority = &authority;
  options.scope = AssetScope({"**/*.wav"}, {.home = home, .documents = home + "/Documents"});
  // PROBE_MEDIA: the page also checks capture, recording and its browser database, with mock devices.
  const bool media = std::getenv("PROBE_MEDIA") != nullptr;
  options.mock_capture_devices = media;
  options.on_ready = [&window](std::shared_ptr<WindowHandle> w) {
    window = std::move(w);
    report("window", nullptr);
    // Standard input closed: quit.
    g_unix_fd_add(
        0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer) -> gboolean {
          char buf[256];
          if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
          g_application_quit(g_application_get_default());
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  options.on_command = [&window, home, media](CommandCall call) {
    if (call.name == "probe_report") {
      std::string name = call.args.value("name", "");
      report(name, call.args.contains("data") ? call.args["data"] : Json());
      call.reply(Json(nullptr));
      if (name == "ready") on_page_ready();
      return true;
    }
    if (call.name == "probe_ping") {
      Json value = call.args.contains("value") ? call.args["value"] : Json();
      if (window) window->emit("probe:pong", Json{{"value", value}});
      call.reply(Json{{"pong", value}});
      return true;
    }
    if (call.name == "probe_slow") {
      // Replies and events from a worker thread reach the page too.
      std::thread([reply = call.reply] { reply(Json("from a worker")); }).detach();
      return true;
    }
    if (call.name == "probe_twice") {
      // Two answers from two threads at once: the page gets one, the window lives on.
      auto reply = call.reply;
      std::thread first([reply] { reply(Json("first")); });
      std::thread second([reply] { reply(Json("second")); });
      first.join();
      second.join();
      return true;
    }
    if (call.name == "probe_dropped") {
      // A worker drops the call without answering it.
      std::thread([call = std::move(call)] {}).join();
      return true;
    }
    if (call.name == "probe_devtools") {
      // Only the window's own label has an inspector.
      common::Result<void> r = common::fail("no window");
      if (window) r = window->open_devtools("settings");
      call.reply(r ? Json(nullptr) : Json(r.error().message));
      return true;
    }
    if (call.name == "probe_config") {
      call.reply(
          Json{{"inScope", home + "/Music/probe.wav"}, {"outOfScope", home + "/Music/probe.flac"}, {"media", media}});
      return true;
    }
    return false;
  };

  auto shell = make_desktop_shell();
  auto status = shell->run(std::move(options), argc, argv);
  if (!status) {
    std::fprintf(stderr, "probe: %s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
