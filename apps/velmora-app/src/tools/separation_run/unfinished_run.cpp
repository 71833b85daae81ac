#include "tools/separation_run/unfinished_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "tools/separation_run/post_conversion.h"
#include "tools/separation_run/run_folders.h"

namespace velmora::app::tools::separation_run {

namespace fs = std::filesystem;

namespace {

using common::log::field;

constexpr std::string_view kEntrySuffix = ".run";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kMarkerPrefix = ".velmora-unfinished-";
constexpr std::string_view kFormat = "velmora unfinished run 1";
constexpr std::string_view kEnd = "end";

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders that making `folder` with its parents would create, deepest first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return missing;
}

// "{base}" or "{base}-{n}" for a whole number n of 2 or more.
bool is_run_folder_name(std::string_view name, std::string_view base) {
  if (name == base) return true;
  if (!name.starts_with(base) || name.size() < base.size() + 2 || name[base.size()] != '-') return false;
  const std::string_view number = name.substr(base.size() + 1);
  return number.front() != '0' &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the lock of an open entry without waiting: false while a live run holds it.
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

common::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// What an entry holds. On disk: its fields, each followed by a NUL (no path
// holds one), in this order: the format line, the id, the masters folder,
// the song's stems folder, the run folder's name, the count of folders the
// run makes under the masters root and those folders, the same for the
// stems root, and "end".
struct UnfinishedRun::Entry {
  std::string id;
  RunPaths paths;
  std::vector<fs::path> made_masters;  // deepest first
  std::vector<fs::path> made_stems;    // deepest first

  std::string encode() const {
    std::string out;
    auto put = [&out](std::string_view field) {
      out.append(field);
      out.push_back('\0');
    };
    put(kFormat);
    put(id);
    put(paths.masters_dir.native());
    put(paths.song_dir.native());
    put(paths.run_folder);
    for (const auto* made : {&made_masters, &made_stems}) {
      put(std::to_string(made->size()));
      for (const auto& folder : *made) put(folder.native());
    }
    put(kEnd);
    return out;
  }

  static std::optional<Entry> decode(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
      const auto end = text.find('\0');
      if (end == std::string_view::npos) return std::nullopt;  // cut short
      fields.push_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (fields.size() < 8 || fields.front() != kFormat || fields.back() != kEnd) return std::nullopt;
    Entry entry;
    entry.id = std::string(fields[1]);
    entry.paths = {
        .masters_dir = fs::path(fields[2]), .song_dir = fs::path(fields[3]), .run_folder = std::string(fields[4])};
    std::size_t at = 5;
    for (auto* made : {&entry.made_masters, &entry.made_stems}) {
      if (at >= fields.size()) return std::nullopt;
      const std::string count_text(fields[at++]);
      if (count_text.empty() || count_text.size() > 4 ||
          !std::all_of(count_text.begin(), count_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      const std::size_t count = std::stoul(count_text);
      if (at + count >= fields.size()) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) made->emplace_back(fields[at++]);
    }
    if (at + 1 != fields.size() || entry.id.empty() || entry.id.find('/') != std::string::npos ||
        !is_nested_name(entry.paths.run_folder) || entry.paths.run_folder.find('/') != std::string::npos) {
      return std::nullopt;
    }
    return entry;
  }

  std::string marker() const { return std::string(kMarkerPrefix) + id; }
  fs::path master_part() const { return paths.masters_dir / (".master-" + id + ".part"); }
};

namespace {

using Entry = UnfinishedRun::Entry;

void remove_empty_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) ::rmdir(folder.c_str());  // a folder that holds anything stays
}

// The run's own files in a marked run folder, marker last; none when the
// folder holds anything else.
std::optional<std::vector<fs::path>> own_files(const fs::path& folder, const std::string& marker) {
  std::vector<fs::path> files;
  bool marked = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    const bool regular = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) return std::nullopt;
    if (name == marker) {
      marked = true;
    } else if (name.starts_with(".dozozuva") || is_stem_file_name(name)) {
      files.push_back(it->path());
    } else {
      return std::nullopt;
    }
  }
  if (ec || !marked) return std::nullopt;
  files.push_back(folder / marker);
  return files;
}

// The run folders of the entry in its song's stems folder.
void clear_stems(const Entry& entry, bool indexed, bool live_run_of_same_name) {
  const std::string marker = entry.marker();
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(entry.paths.song_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_run_folder_name(it->path().filename().string(), entry.paths.run_folder) && is_folder_no_follow(it->path())) {
      folders.push_back(it->path());
    }
  }
  for (const auto& folder : folders) {
    if (!exists_no_follow(folder / marker)) {
      // Made by the run right before it died, or by another run that is
      // about to mark it: only the first kind may go.
      std::error_code empty_ec;
      if (!indexed && !live_run_of_same_name && fs::is_empty(folder, empty_ec) && !empty_ec) ::rmdir(folder.c_str());
      continue;
    }
    if (indexed) {
      ::unlink((folder / marker).c_str());
      continue;
    }
    auto files = own_files(folder, marker);
    if (!files) {
      common::log::warn(kTarget, "Unfinished separation run kept: its folder holds files that are not the run's",
                        {field("folder", folder)});
      continue;
    }
    for (const auto& file : *files) ::unlink(file.c_str());
    ::rmdir(folder.c_str());
    common::log::info(kTarget, "Unfinished separation run cleared", {field("folder", folder)});
  }
  if (!indexed) remove_empty_folders(entry.made_stems);
}

void clear_masters(const Entry& entry) {
  ::unlink(entry.master_part().c_str());
  remove_empty_folders(entry.made_masters);
}

}  // namespace

struct UnfinishedRun::State {
  Entry entry;
  fs::path file;          // the entry's file
  common::UniqueFd lock;  // held while the run lives
};

fs::path unfinished_runs_dir() { return common::paths::data_dir() / "velmora" / "unfinished-runs"; }

std::mutex& run_folders_mutex() {
  static std::mutex mutex;
  return mutex;
}

UnfinishedRun::UnfinishedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
UnfinishedRun::UnfinishedRun(UnfinishedRun&& other) noexcept = default;

UnfinishedRun::~UnfinishedRun() {
  if (state_) abandon();
}

common::Result<UnfinishedRun> UnfinishedRun::begin(const fs::path& journal_dir, RunPaths paths) {
  auto state = std::make_unique<State>();
  Entry& entry = state->entry;
  entry.id = common::new_uuid_v7();
  entry.made_masters = missing_folders(paths.masters_dir);
  entry.made_stems = missing_folders(paths.song_dir);
  entry.paths = std::move(paths);

  std::error_code ec;
  fs::create_directories(journal_dir, ec);
  if (ec) return common::fail(ec.message());
  // Written whole under a name of its own, locked, then given its name: an
  // entry is never seen half-written, nor unlocked while its run lives.
  const fs::path part = journal_dir / (entry.id + std::string(kPartSuffix));
  state->file = journal_dir / (entry.id + std::string(kEntrySuffix));
  state->lock.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!state->lock) return common::fail(std::strerror(errno));
  auto written = [&]() -> common::Result<void> {
    if (::flock(state->lock.get(), LOCK_EX) != 0) return common::fail(std::strerror(errno));
    if (auto r = write_all(state->lock.get(), entry.encode()); !r) return r;
    if (::rename(part.c_str(), state->file.c_str()) != 0) return common::fail(std::strerror(errno));
    return {};
  }();
  if (!written) {
    ::unlink(part.c_str());
    return common::fail(written.error());
  }
  return UnfinishedRun(std::move(state));
}

const std::string& UnfinishedRun::id() const { return state_->entry.id; }
std::string UnfinishedRun::marker_name() const { return state_->entry.marker(); }
std::string UnfinishedRun::master_part_name() const { return state_->entry.master_part().filename().string(); }

void UnfinishedRun::finish(const fs::path& run_dir) {
  if (!state_) return;
  ::unlink((run_dir / state_->entry.marker()).c_str());
  ::unlink(state_->file.c_str());
  state_.reset();
}

void UnfinishedRun::abandon() {
  if (!state_) return;
  std::lock_guard lock(run_folders_mutex());
  clear_stems(state_->entry, false, false);
  clear_masters(state_->entry);
  ::unlink(state_->file.c_str());
  state_.reset();
}

void clear_unfinished_runs(const fs::path& journal_dir, const ClearOptions& options) {
  platform::disk::FsWatchdog& watchdog =
      options.watchdog != nullptr ? *options.watchdog : platform::disk::FsWatchdog::shared();
  struct Dead {
    std::shared_ptr<common::UniqueFd> lock;  // held until its clearing ends, late or not
    fs::path file;
    Entry entry;
  };
  std::vector<Dead> dead;
  std::set<std::pair<fs::path, std::string>> live;  // song folder and run folder name of live runs
  std::error_code ec;
  for (fs::directory_iterator it(journal_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    const bool is_entry = name.ends_with(kEntrySuffix);
    if (!is_entry && !name.ends_with(kPartSuffix)) continue;
    auto lock = std::make_shared<common::UniqueFd>(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!*lock) continue;
    const bool ours = try_lock(lock->get());
    std::optional<Entry> entry;
    if (is_entry) {
      if (auto text = read_all(lock->get())) entry = Entry::decode(*text);
    }
    if (!ours) {
      if (entry) live.emplace(entry->paths.song_dir, entry->paths.run_folder);
      continue;
    }
    if (!entry) {
      // A run that died while writing its entry made no folder yet.
      if (is_entry) common::log::warn(kTarget, "Unreadable unfinished-run entry removed", {field("file", file)});
      ::unlink(file.c_str());
      continue;
    }
    dead.push_back({std::move(lock), file, std::move(*entry)});
  }

  for (auto& run : dead) {
    bool indexed = false;
    if (options.indexed) {
      auto found = options.indexed(run.entry.id);
      if (!found) {
        common::log::warn(kTarget, "Unfinished separation run left for later: the run index cannot be read",
                          {field("id", run.entry.id), field("error", found.error().message)});
        continue;
      }
      indexed = *found;
    }
    const bool shared = live.contains({run.entry.paths.song_dir, run.entry.paths.run_folder});
    auto stems =
        watchdog.run(run.entry.paths.song_dir, options.deadline, [entry = run.entry, lock = run.lock, indexed, shared] {
          clear_stems(entry, indexed, shared);
          return true;
        });
    auto masters = watchdog.run(run.entry.paths.masters_dir, options.deadline, [entry = run.entry, lock = run.lock] {
      clear_masters(entry);
      return true;
    });
    if (!stems || !masters) {
      common::log::warn(kTarget, "Unfinished separation run left for later: its drive did not answer",
                        {field("id", run.entry.id), field("folder", run.entry.paths.song_dir)});
      continue;
    }
    ::unlink(run.file.c_str());
  }
}

}  // namespace velmora::app::tools::separation_run
