// The updater plug-in in the real window: the probe program, copied into a
// per-user install as version 0.4.2, runs under a virtual display and a
// private session bus; its page checks for an update on a release server
// (nginx over the test CA), installs it with progress through a channel and
// restarts, which must start the new version's program.

#include <gtest/gtest.h>

#include <sstream>

#include "common/json.h"
#include "net_support/nginx_server.h"
#include "net_support/test_ca.h"
#include "platform/updater/updater_plugin.h"
#include "release_kit.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// The verdict comes from two sources: the JSON lines the probe prints on stdout, each with a
// "report" name and its "data", and the install tree left on disk after the run.
TEST(UpdaterWindow, ChecksInstallsWithProgressAndRestartsIntoTheNewVersion) {
  ASSERT_TRUE(test_support::have_program("xvfb-run")) << "xvfb-run is missing (package xvfb)";
  ASSERT_TRUE(test_support::have_program("dbus-run-session")) << "dbus-run-session is missing (package dbus)";
  ASSERT_TRUE(net_support::NginxServer::available());

  // Everything the run reads or writes lies below this directory. It is declared before the
  // server, so it is destroyed after it and nginx never loses its files while running.
  test_support::TempDir dir;
  const auto ca = net_support::make_test_ca(dir / "ca");
  const auto key = release_kit::make_key(dir.path(), "release");
  const fs::path package = release_kit::make_package(dir / "www", "0.5.0");
  net_support::NginxServer nginx(ca, dir / "nginx", dir / "www");
  ASSERT_TRUE(nginx.running());
  // Built only now because the url needs the server's base address and the signature needs the
  // finished package. The signed text repeats the version and platform used as manifest values
  // here, so they must change together.
  const Json manifest{{"version", "0.5.0"},
                      {"notes", "Faster separation."},
                      {"pub_date", "2026-05-01T10:00:00Z"},
                      {"platforms",
                       {{"linux-x86_64",
                         {{"url", nginx.base_url() + "/" + package.filename().string()},
                          {"signature", release_kit::sign(key, package, "velmora 0.5.0 linux-x86_64")}}}}}};
  // Lands under the directory nginx serves; the path must match the one in VELMORA_UPDATE_ENDPOINT
  // below.
  test_support::write_file(dir / "www/latest/manifest.json", manifest.dump());

  // The probe installed as 0.4.2, started through `current` as the desktop entry does.
  const fs::path root = dir / "data/velmora-app";
  fs::create_directories(root / "versions/0.4.2/bin");
  fs::copy_file(UPDATER_PROBE_PATH, root / "versions/0.4.2/bin/velmora");
  // The link target is relative, so it resolves against root, and the check at the end compares
  // the same relative form.
  fs::create_directory_symlink("versions/0.4.2", root / "current");

  // XDG_DATA_HOME is the parent of velmora-app, which makes the tree built above the probe's own
  // install.
  auto r = test_support::run(
      {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
       (root / "current/bin/velmora").string()},
      {.env = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
               "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
               "VELMORA_UPDATE_ENDPOINT=" + nginx.base_url() + "/latest/manifest.json",
               "VELMORA_UPDATER_PUBKEY=" + key.setting, "VELMORA_HTTP_CA_FILE=" + ca.ca_cert.string(),
               "GDK_BACKEND=x11", "NO_COLOR=1",
               // Root in CI cannot use the web process sandbox; test runs only.
               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
               "LIBGL_ALWAYS_SOFTWARE=1"},
       .timeout_seconds = 180});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::pair<std::string, Json>> reports;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON gives a value that is no object, so other
    // output on stdout is skipped instead of ending the test.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("report")) reports.emplace_back(j["report"].get<std::string>(), j["data"]);
  }
  std::vector<std::string> order;
  for (const auto& [name, data] : reports) order.push_back(name);
  // This has to be an ASSERT: the checks below index reports 1 to 5 without looking at the size.
  ASSERT_EQ(order, (std::vector<std::string>{"window", "check", "second-download", "installed", "events", "restarted"}))
      << r.out << r.err;

  // The manifest's pub_date and notes come back as date and body. The comparison covers the whole
  // object, so an extra field fails too.
  EXPECT_EQ(reports[1].second, Json({{"rid", 1},
                                     {"currentVersion", "0.4.2"},
                                     {"version", "0.5.0"},
                                     {"date", "2026-05-01T10:00:00Z"},
                                     {"body", "Faster separation."}}));
  EXPECT_EQ(reports[2].second, Json({{"err", platform::updater::kDownloadRunning}}));
  EXPECT_EQ(reports[3].second, Json({{"ok", nullptr}}));
  const Json& events = reports[4].second;
  // Started, at least one Progress and Finished; this also makes front() and back() below valid.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Json({{"event", "Started"}, {"data", {{"contentLength", fs::file_size(package)}}}}));
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Skips the first and last event: with five events, i runs from 1 to 3. Each chunkLength is one
  // piece and not a running total, so the sum must equal the package size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, fs::file_size(package));
  EXPECT_EQ(reports[5].second, "0.5.0") << "the restart ran the new version";
  // read_symlink returns the stored text without resolving it.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.5.0");
  // The update adds a version beside the old one, which must stay in place.
  EXPECT_TRUE(fs::exists(root / "versions/0.4.2/bin/velmora"));
}

}  // namespace
