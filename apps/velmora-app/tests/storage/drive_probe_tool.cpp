// The drive probe, detail and loader on real mounts, for tests that make
// those mounts in a private mount namespace of their own (unshare -m).
//
//   drive_probe_tool report DEADLINE_MS PATH...
//     {"probe": [DriveStatus...], "details": [detail or {"err": text}...]}
//   drive_probe_tool hung DEADLINE_MS HUNG_FUSE MOUNTPOINT OTHER_FOLDER
//     mounts the never-answering FUSE file system at MOUNTPOINT, then probes
//     [OTHER_FOLDER, MOUNTPOINT/Velmora, OTHER_FOLDER] twice, asks the detail
//     of MOUNTPOINT/Velmora, loads a store whose drives lie on both mounts,
//     and prints what came back; then, with a second watchdog, the same probe
//     of a drive that reaches the mount through a link; the listing of the
//     mount and of the folder that holds it; a song's metadata through the
//     link; a store opened with its documents folder linked to the mount and
//     a registration on it. Then unmounts, kills the FUSE server by its pid
//     and reports whether the calls left behind have ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/shelter/shelter_commands.h"
#include "commands/storage/drive_commands.h"
#include "commands/storage/drive_detail.h"
#include "commands/storage/drive_probe.h"
#include "commands/storage/media_commands.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "ovri/redarudivez/sqlite/schema.h"
#include "ovri/vivazo/settings.h"
#include "platform/keychain/memory_keychain.h"
#include "velmora/fs/store/drive_deadline.h"
#include "velmora/fs/store/drive_loader.h"

extern char** environ;

namespace {

using common::Json;
using namespace velmora::app::commands::storage;
namespace store = velmora::fs::store;
namespace sql = ovri::redarudivez::sqlite;
namespace fs = std::filesystem;

std::vector<store::Drive> drives_at(const std::vector<std::string>& paths) {
  std::vector<store::Drive> drives;
  for (size_t i = 0; i < paths.size(); ++i) {
    store::Drive d = store::new_drive_record("d" + std::to_string(i), paths[i]);
    d.label = "drive " + std::to_string(i);
    drives.push_back(std::move(d));
  }
  return drives;
}

Json probe_json(const std::vector<store::Drive>& drives, platform::disk::FsWatchdog& watchdog,
                std::chrono::milliseconds deadline) {
  common::Runtime runtime;
  auto results = probe_drives(drives, runtime, system_disk_layer(), watchdog, deadline);
  if (!results) return Json{{"err", results.error().message}};
  Json out = Json::array();
  for (const auto& r : *results) out.push_back(to_json(r));
  return out;
}

Json detail_json(const std::string& path, platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline) {
  auto detail = read_drive_detail(path, system_disk_layer(), watchdog, deadline);
  if (!detail) return Json{{"err", detail.error().message}};
  return to_json(*detail);
}

// The paths of a store's drives after loading, with one drive in each folder.
Json loaded_paths(const fs::path& db, const std::vector<std::string>& folders, platform::disk::FsWatchdog& watchdog,
                  std::chrono::milliseconds deadline) {
  auto pool = sql::Pool::open({.path = db.string()});
  if (!pool || !sql::ensure_system_tables(**pool) ||
      !sql::run_migrations({*pool, "velmora"}, sql::velmora_migrations())) {
    return Json{{"err", "store"}};
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    const sql::Value row[] = {"s" + std::to_string(i), folders[i]};
    (void)(*pool)->execute("INSERT INTO velmora_drives (id, label, path, color) VALUES (?, 'x', ?, '#42a5f5')", row);
  }
  Json out = Json::array();
  const store::DriveManager loaded = store::load_drive_manager(**pool, watchdog, deadline);
  for (const auto& d : loaded.drives()) out.push_back(d.path.string());
  return out;
}

// A reply as itself, or {"err": text}.
Json reply_json(const velmora::app::Reply& reply) { return reply ? *reply : Json{{"err", reply.error()}}; }

// The listing of a folder within the deadline, as the command sends it.
Json listing_json(const std::string& path, platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline) {
  auto entries = list_directory(path, watchdog, deadline);
  if (!entries) return Json{{"err", entries.error().message}};
  Json out = Json::array();
  for (const auto& e : *entries) out.push_back(dir_entry_json(e));
  return out;
}

// A store opened with the documents folder at `documents`, the drives it
// holds after that, and a registration of each folder in `register_paths`
// (with the drive deadline set to `deadline`).
Json store_json(const fs::path& home, const fs::path& documents, const std::vector<std::string>& register_paths,
                platform::disk::FsWatchdog& watchdog, std::chrono::milliseconds deadline) {
  auto env = common::paths::under(home);
  env.xdg_documents = documents.string();
  for (const auto& dir : {env.home, env.xdg_runtime_dir, env.tmpdir}) fs::create_directories(*dir);
  common::paths::set_current(env);
  platform::MemoryKeychain keychain;
  velmora::app::Managed state;
  state.app_state = std::make_shared<velmora::app::AppState>();
  Json out = Json::object();
  out["open"] = reply_json(velmora::app::commands::shelter::open_shelter(state, keychain));
  {
    std::shared_lock lock(state.drives->lock);
    out["drives"] = state.drives->manager.drives().size();
  }
  auto pool = state.app_state->pool();
  if (!pool) return out;
  out["rows"] = (*pool)->query("SELECT id FROM velmora_drives").value_or(std::vector<sql::Row>{}).size();
  (void)ovri::vivazo::set_setting(**pool, store::kDriveDeadlineSetting,
                                  fmt::format("{}", static_cast<double>(deadline.count()) / 1000.0));
  Json registered = Json::array();
  for (const auto& path : register_paths)
    registered.push_back(reply_json(register_velstore(state, {.label = "x", .path = path}, watchdog)));
  out["register"] = std::move(registered);
  return out;
}

int report(std::chrono::milliseconds deadline, const std::vector<std::string>& paths) {
  platform::disk::FsWatchdog watchdog;
  Json details = Json::array();
  for (const auto& p : paths) details.push_back(detail_json(p, watchdog, deadline));
  std::cout << Json{{"probe", probe_json(drives_at(paths), watchdog, deadline)}, {"details", details}}.dump() << "\n";
  return 0;
}

// Starts the FUSE server and waits (at most 20 s) for its "mounted" line.
pid_t start_hung_mount(const std::string& server, const std::string& mountpoint) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(server.c_str()), const_cast<char*>(mountpoint.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, server.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find("mounted\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = out[0], .events = POLLIN};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (seen.find("mounted\n") == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

int hung(std::chrono::milliseconds deadline, const std::string& server, const std::string& mountpoint,
         const std::string& other) {
  const pid_t server_pid = start_hung_mount(server, mountpoint);
  if (server_pid < 0) {
    std::cout << Json{{"err", "the FUSE server did not mount"}}.dump() << "\n";
    return 1;
  }
  platform::disk::FsWatchdog watchdog;
  const auto drives = drives_at({other, mountpoint + "/Velmora", other});
  Json result = Json::object();
  result["probe"] = probe_json(drives, watchdog, deadline);
  result["probeAgain"] = probe_json(drives, watchdog, deadline);
  result["detail"] = detail_json(mountpoint + "/Velmora", watchdog, deadline);
  const fs::path parent = fs::path(other).parent_path();  // repaired into `other`
  result["loaded"] =
      loaded_paths(parent.parent_path() / "drives.db", {mountpoint + "/Music", parent.string()}, watchdog, deadline);
  result["outstanding"] = watchdog.outstanding();

  // The mount reached through a link, on a watchdog that has not met it yet:
  // the call left behind holds the mount, not the folder of the link.
  const fs::path top = parent.parent_path();
  const fs::path link = top / "link";
  fs::create_directory_symlink(mountpoint, link);
  platform::disk::FsWatchdog linked;
  const auto through_link = drives_at({other, (link / "Velmora").string(), other});
  result["linkProbe"] = probe_json(through_link, linked, deadline);
  result["linkProbeAgain"] = probe_json(through_link, linked, deadline);
  result["linkOutstanding"] = linked.outstanding();

  result["listMount"] = listing_json(mountpoint, watchdog, deadline);
  result["listLink"] = listing_json(link.string(), linked, deadline);
  result["listTop"] = listing_json(top.string(), watchdog, deadline);
  auto metadata = extract_audio_metadata((link / "song.wav").string(), linked, deadline);
  result["metadata"] = metadata ? velmora::audio::to_json(*metadata) : Json{{"err", metadata.error().message}};
  result["store"] =
      store_json(top / "home", link / "Documents", {link.string(), mountpoint + "/Music"}, linked, deadline);

  // Take the mount away: the calls still waiting on it end.
  ::umount2(mountpoint.c_str(), MNT_DETACH);
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((watchdog.outstanding() != 0 || linked.outstanding() != 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result["outstandingAfterUnmount"] = watchdog.outstanding() + linked.outstanding();
  std::cout << result.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "report") {
    return report(std::chrono::milliseconds(std::stoi(args[1])), {args.begin() + 2, args.end()});
  }
  if (args.size() == 5 && args[0] == "hung") {
    return hung(std::chrono::milliseconds(std::stoi(args[1])), args[2], args[3], args[4]);
  }
  std::cerr << "usage: drive_probe_tool report DEADLINE_MS PATH... | hung DEADLINE_MS HUNG_FUSE MOUNTPOINT FOLDER\n";
  return 2;
}
