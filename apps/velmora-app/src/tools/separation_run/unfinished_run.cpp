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
#include "common/regular_file.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "tools/separation_run/run_folders.h"
#include "tools/separation_run/tiers.h"

namespace velmora::app::tools::separation_run {

namespace fs = std::filesystem;

namespace {

using common::log::field;

constexpr std::string_view kEntrySuffix = ".run";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kMarkerPrefix = ".velmora-unfinished-";
// Version 1 entries name no files: their run folders are cleared only when
// they hold nothing but the marker.
constexpr std::string_view kFormat1 = "velmora unfinished run 1";
constexpr std::string_view kFormat = "velmora unfinished run 2";
constexpr std::string_view kEnd = "end";
// The conversion's files beside a stem "{name}": its own temporary file and
// the conversion engine's hidden output file.
constexpr std::string_view kConvertedPrefix = ".dozozuva_";
constexpr std::string_view kEnginePrefix = ".dozozuva-";
constexpr std::size_t kEngineIdLength = 32;  // a UUID without dashes

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  return number.front() != '0' && all_digits(number);
}

// A run folder's wished name: "{YYYYmmdd}_{HHMM}--{a tier's folder word}".
bool has_run_folder_shape(std::string_view name) {
  if (name.size() < 15 || !all_digits(name.substr(0, 8)) || name[8] != '_' || !all_digits(name.substr(9, 4)) ||
      name.substr(13, 2) != "--") {
    return false;
  }
  const std::string_view word = name.substr(15);
  return std::any_of(kTiers.begin(), kTiers.end(), [word](const Tier& tier) { return tier.folder_word == word; });
}

// One plain name: no "/", not empty, "." or "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The parts of `path` after `base` when `path` lies strictly below it, each
// part a plain name (compared part by part, without touching the disk).
std::optional<std::vector<std::string>> parts_below(const fs::path& path, const fs::path& base) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") out.push_back(part.native());
    }
    return out;
  };
  const auto whole = parts(path);
  const auto head = parts(base);
  if (whole.size() <= head.size() || !std::equal(head.begin(), head.end(), whole.begin())) return std::nullopt;
  std::vector<std::string> rest(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
  if (!std::all_of(rest.begin(), rest.end(), [](const std::string& part) { return is_plain_name(part); }) ||
      path.is_absolute() != base.is_absolute()) {
    return std::nullopt;
  }
  return rest;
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

// At most `limit` + 1 bytes of the file: more than `limit` means too big.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
  std::string text;
  char buffer[4096];
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// True when a removal ended with the entry gone, or never there.
bool removed(int result) { return result == 0 || errno == ENOENT; }

}  // namespace

// What an entry holds. On disk: its fields, each followed by a NUL (no path
// holds one), in this order: the format line, the id, the masters folder,
// the song's stems folder, the run folder's name, the count of folders the
// run makes under the masters root and those folders, the same for the
// stems root, and "end"; then the names of the files the run writes, each
// added (with its NUL) before the file is created. A name cut short by a
// death while it was added had no file yet, and is dropped.
struct UnfinishedRun::Entry {
  std::string id;
  RunPaths paths;
  std::vector<fs::path> made_masters;  // deepest first
  std::vector<fs::path> made_stems;    // deepest first
  std::set<std::string> files;         // in the run folder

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
    for (const auto& file : files) put(file);
    return out;
  }

  static std::optional<Entry> decode(std::string_view text) {
    // The next field, none when no NUL ends it.
    auto next = [&text]() -> std::optional<std::string_view> {
      const auto end = text.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view field = text.substr(0, end);
      text.remove_prefix(end + 1);
      return field;
    };
    const auto format = next();
    if (!format || (*format != kFormat && *format != kFormat1)) return std::nullopt;
    const auto id = next(), masters = next(), song = next(), run_folder = next();
    if (!run_folder) return std::nullopt;
    Entry entry;
    entry.id = std::string(*id);
    entry.paths = {
        .masters_dir = fs::path(*masters), .song_dir = fs::path(*song), .run_folder = std::string(*run_folder)};
    for (auto* made : {&entry.made_masters, &entry.made_stems}) {
      const auto count = next();
      if (!count || count->size() > 4 || !all_digits(*count)) return std::nullopt;
      for (std::size_t i = std::stoul(std::string(*count)); i > 0; --i) {
        const auto folder = next();
        if (!folder) return std::nullopt;
        made->emplace_back(*folder);
      }
    }
    if (next() != kEnd) return std::nullopt;
    if (*format == kFormat1 && !text.empty()) return std::nullopt;
    while (const auto file = next()) {
      if (!is_plain_name(*file)) return std::nullopt;
      entry.files.emplace(*file);
    }
    if (!is_plain_name(entry.id) || !is_nested_name(entry.paths.run_folder) ||
        entry.paths.run_folder.find('/') != std::string::npos) {
      return std::nullopt;
    }
    return entry;
  }

  std::string marker() const { return std::string(kMarkerPrefix) + id; }
  fs::path master_part() const { return paths.masters_dir / (".master-" + id + ".part"); }

  // A file the run wrote into its run folder: a named one, or a conversion's file of one.
  bool wrote(std::string_view name) const {
    if (files.contains(std::string(name))) return true;
    if (name.starts_with(kEnginePrefix)) {
      const std::string_view rest = name.substr(kEnginePrefix.size());
      if (rest.size() <= kEngineIdLength || rest[kEngineIdLength] != '-' ||
          !std::all_of(rest.begin(), rest.begin() + kEngineIdLength,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return false;
      }
      name = rest.substr(kEngineIdLength + 1);
    }
    return name.starts_with(kConvertedPrefix) && files.contains(std::string(name.substr(kConvertedPrefix.size())));
  }
};

namespace {

using Entry = UnfinishedRun::Entry;

// Removes the empty folders among `folders`; false when one could not be
// removed for another reason than holding something.
bool remove_empty_folders(const std::vector<fs::path>& folders) {
  bool done = true;
  for (const auto& folder : folders) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != EBUSY &&
        errno != ENOTDIR) {
      done = false;
    }
  }
  return done;
}

// The run's own files in a marked run folder, marker last; none when the
// folder holds anything else.
std::optional<std::vector<fs::path>> own_files(const fs::path& folder, const Entry& entry) {
  const std::string marker = entry.marker();
  std::vector<fs::path> files;
  bool marked = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_regular_no_follow(it->path())) return std::nullopt;
    if (name == marker) {
      marked = true;
    } else if (entry.wrote(name)) {
      files.push_back(it->path());
    } else {
      return std::nullopt;
    }
  }
  if (ec || !marked) return std::nullopt;
  files.push_back(folder / marker);
  return files;
}

// The run folders of the entry in its song's stems folder. False when a
// folder could not be cleared for now.
bool clear_stems(const Entry& entry, bool indexed, bool live_run_of_same_name) {
  const std::string marker = entry.marker();
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(entry.paths.song_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_run_folder_name(it->path().filename().string(), entry.paths.run_folder) && is_folder_no_follow(it->path())) {
      folders.push_back(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  bool done = true;
  for (const auto& folder : folders) {
    if (!exists_no_follow(folder / marker)) {
      // Made by the run right before it died, or by another run that is
      // about to mark it: only the first kind may go.
      std::error_code empty_ec;
      if (!indexed && !live_run_of_same_name && fs::is_empty(folder, empty_ec) && !empty_ec &&
          ::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
        done = false;
      }
      continue;
    }
    if (indexed) {
      done = removed(::unlink((folder / marker).c_str())) && done;
      continue;
    }
    auto files = own_files(folder, entry);
    if (!files) {
      common::log::warn(kTarget, "Unfinished separation run kept: its folder holds files that are not the run's",
                        {field("folder", folder)});
      continue;
    }
    bool cleared = true;
    for (const auto& file : *files) cleared = removed(::unlink(file.c_str())) && cleared;
    if (cleared && ::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) cleared = false;
    if (!cleared) {
      done = false;
      continue;
    }
    common::log::info(kTarget, "Unfinished separation run cleared", {field("folder", folder)});
  }
  if (!indexed) done = remove_empty_folders(entry.made_stems) && done;
  return done;
}

// The master copy's part file and the masters folders the run made. False
// when they could not be cleared for now.
bool clear_masters(const Entry& entry) {
  const fs::path part = entry.master_part();
  bool done = !is_regular_no_follow(part) || removed(::unlink(part.c_str()));
  return remove_empty_folders(entry.made_masters) && done;
}

// The entry as found on disk, checked against the roots: its folders lie
// below a root's "Masters" and "Stems" folders, for the same artist and song,
// and its run folder has a run's name. Only the folders the run made below
// those two folders are kept; none when the entry is not a run's.
std::optional<Entry> checked(Entry entry, const std::string& file_name, const std::vector<fs::path>& roots) {
  if (file_name != entry.id + std::string(kEntrySuffix) || !common::Uuid::is_valid(entry.id) ||
      !has_run_folder_shape(entry.paths.run_folder)) {
    return std::nullopt;
  }
  // The song's parts ("{artist}/{song}", at least two) below the first root whose `sub` folder holds `folder`.
  auto below_root = [&roots](const fs::path& folder, std::string_view sub) -> std::optional<fs::path> {
    for (const auto& root : roots) {
      if (auto parts = parts_below(folder, root / sub); parts && parts->size() >= 2) return root / sub;
    }
    return std::nullopt;
  };
  const auto stems = below_root(entry.paths.song_dir, "Stems");
  const auto masters = below_root(entry.paths.masters_dir, "Masters");
  if (!stems || !masters ||
      parts_below(entry.paths.song_dir, *stems) != parts_below(entry.paths.masters_dir, *masters)) {
    return std::nullopt;
  }
  // Only `folder` itself and its parents below `top` may be removed.
  auto keep_own = [](std::vector<fs::path>& made, const fs::path& folder, const fs::path& top) {
    std::erase_if(made, [&](const fs::path& candidate) {
      const auto rest = parts_below(candidate, top);
      const auto whole = parts_below(folder, top);
      return !rest || !whole || rest->size() > whole->size() || !std::equal(rest->begin(), rest->end(), whole->begin());
    });
  };
  keep_own(entry.made_stems, entry.paths.song_dir, *stems);
  keep_own(entry.made_masters, entry.paths.masters_dir, *masters);
  return entry;
}

}  // namespace

struct UnfinishedRun::State {
  Entry entry;
  fs::path file;          // the entry's file
  common::UniqueFd lock;  // held while the run lives; the entry is written through it
  std::chrono::milliseconds folders_wait{3000};
};

fs::path unfinished_runs_dir() { return common::paths::data_dir() / "velmora" / "unfinished-runs"; }

std::timed_mutex& run_folders_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

UnfinishedRun::UnfinishedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
UnfinishedRun::UnfinishedRun(UnfinishedRun&& other) noexcept = default;

UnfinishedRun::~UnfinishedRun() {
  if (state_) abandon();
}

common::Result<UnfinishedRun> UnfinishedRun::begin(const fs::path& journal_dir, RunPaths paths,
                                                   std::chrono::milliseconds folders_wait) {
  auto state = std::make_unique<State>();
  state->folders_wait = folders_wait;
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

common::Result<void> UnfinishedRun::will_write(std::string_view file_name) {
  if (!state_) return common::fail("the run has ended");
  if (!is_plain_name(file_name) || file_name.find('\0') != std::string_view::npos) {
    return common::fail(std::strerror(EINVAL));
  }
  if (state_->entry.files.contains(std::string(file_name))) return {};
  std::string record(file_name);
  record.push_back('\0');
  // Appended after what is there: the descriptor stands at the entry's end.
  if (auto r = write_all(state_->lock.get(), record); !r) return r;
  state_->entry.files.emplace(file_name);
  return {};
}

void UnfinishedRun::finish(const fs::path& run_dir) {
  if (!state_) return;
  const fs::path marker = run_dir / state_->entry.marker();
  if (removed(::unlink(marker.c_str()))) {
    ::unlink(state_->file.c_str());
  } else {
    common::log::warn(kTarget, "Unfinished separation run left for later: its marker cannot be removed",
                      {field("file", marker), field("error", std::strerror(errno))});
  }
  state_.reset();
}

void UnfinishedRun::abandon() {
  if (!state_) return;
  std::unique_lock lock(run_folders_mutex(), std::defer_lock);
  if (!lock.try_lock_for(state_->folders_wait)) {
    common::log::warn(kTarget, "Unfinished separation run left for later: another run holds the run folders",
                      {field("id", state_->entry.id), field("folder", state_->entry.paths.song_dir)});
    state_.reset();
    return;
  }
  const bool stems = clear_stems(state_->entry, false, false);
  const bool masters = clear_masters(state_->entry);
  if (stems && masters) {
    ::unlink(state_->file.c_str());
  } else {
    common::log::warn(kTarget, "Unfinished separation run left for later: its folders cannot be cleared now",
                      {field("id", state_->entry.id), field("folder", state_->entry.paths.song_dir)});
  }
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
    // Whatever lies here is read only when it is a small regular file: a
    // FIFO would hold the open or the read, a huge file the memory.
    auto opened = common::open_regular_file(file, {.follow_links = false});
    if (!opened || opened->size > kMaxEntryBytes) {
      common::log::warn(kTarget, "Unfinished-run entry skipped: it is not a small regular file",
                        {field("file", file), field("error", opened ? "too big" : opened.error().text())});
      continue;
    }
    auto lock = std::make_shared<common::UniqueFd>(std::move(opened->fd));
    const bool ours = try_lock(lock->get());
    std::optional<Entry> entry;
    if (is_entry) {
      auto text = read_at_most(lock->get(), kMaxEntryBytes);
      if (text && text->size() <= kMaxEntryBytes) entry = Entry::decode(*text);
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
    auto run = checked(std::move(*entry), name, options.roots);
    if (!run) {
      common::log::warn(kTarget,
                        "Unfinished-run entry ignored: its folders are not those of a run on a registered drive",
                        {field("file", file)});
      continue;
    }
    dead.push_back({std::move(lock), file, std::move(*run)});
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
    auto stems = watchdog.run(
        run.entry.paths.song_dir, options.deadline,
        [entry = run.entry, lock = run.lock, indexed, shared] { return clear_stems(entry, indexed, shared); });
    auto masters = watchdog.run(run.entry.paths.masters_dir, options.deadline,
                                [entry = run.entry, lock = run.lock] { return clear_masters(entry); });
    if (!stems || !masters) {
      common::log::warn(kTarget, "Unfinished separation run left for later: its drive did not answer",
                        {field("id", run.entry.id), field("folder", run.entry.paths.song_dir)});
      continue;
    }
    if (!*stems || !*masters) {
      common::log::warn(kTarget, "Unfinished separation run left for later: its folders cannot be cleared now",
                        {field("id", run.entry.id), field("folder", run.entry.paths.song_dir)});
      continue;
    }
    ::unlink(run.file.c_str());
  }
}

}  // namespace velmora::app::tools::separation_run
