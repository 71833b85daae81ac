/*
 * Unpacks a tar package into a folder with libarchive and refuses entries whose names or links
 * lead out of it. extract_package starts a thread that works inside the destination, and
 * extract_here does the unpacking there. Files, folders and hard links are written as they are
 * read, while symbolic links are collected and made after the rest. A failure leaves the part
 * already unpacked where it is, and InstallLayout::install then removes the folder.
 */
#include "platform/updater/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::updater {

namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReaderPtr = std::unique_ptr<archive, ReadFree>;
using WriterPtr = std::unique_ptr<archive, WriteFree>;

// libarchive has no text when no error was recorded, so null is replaced before formatting.
std::unexpected<common::Error> unreadable(archive* a) {
  const char* why = archive_error_string(a);
  return common::fail(fmt::format("{}: {}", kArchiveUnreadable, why != nullptr ? why : "unknown error"));
}

std::unexpected<common::Error> refused(std::string_view what, std::string_view entry) {
  return common::fail(fmt::format("{}: {}", what, entry));
}

// The entry's path as components below the folder ("./bin/velmora" -> bin, velmora);
// none for absolute paths and paths with "..".
std::optional<std::vector<std::string>> relative_components(std::string_view path) {
  // An empty list and no list differ: "./" gives an empty list, which names the folder itself,
  // while "/a" and "a/../b" give none. The latter is refused although it would end up inside.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// The count lets callers name a parent folder as well: the parts a, b, c with count 2 give "a/b".
std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Holds copies of the strings, because libarchive reuses its entry for the next header.
struct PendingLink {
  std::vector<std::string> path;  // the link itself
  std::string target;             // as the archive gives it
  std::string name;               // for error texts
};

// A link's target stays inside when, walked from the link's folder one
// component at a time, it never climbs above the folder and never passes
// through another link of the package (whose own target would decide where
// ".." leads).
bool link_stays_inside(const PendingLink& link, const std::set<std::string>& links) {
  if (link.target.empty() || link.target.front() == '/') return false;
  // Starts in the link's own folder, so the path must have at least one part; extract_here skips
  // entries without parts. For bin/x with target "../lib/y" the walk goes from bin to the top,
  // then to lib/y, and passes. With "../../y" the second ".." finds nothing left to remove and
  // fails.
  std::vector<std::string> at(link.path.begin(), link.path.end() - 1);
  for (size_t i = 0; i < at.size(); ++i) {
    // A link lying below another link is refused as well, since its real folder would depend on
    // where that other link points.
    if (links.contains(join(at, i + 1))) return false;
  }
  std::string_view rest = link.target;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    // Only the last component may itself be a link (it is checked on its own).
    if (!rest.empty() && links.contains(join(at, at.size()))) return false;
  }
  return true;
}

// Runs in a thread with a working folder of its own (the destination), so the
// entries keep their relative names and libarchive's secure-extract checks
// apply to them as they stand.
common::Result<void> extract_here(const fs::path& archive_path) {
  ReaderPtr reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return unreadable(reader.get());
  }

  WriterPtr writer(archive_write_disk_new());
  // The secure options repeat the name checks inside libarchive and also stop it from writing
  // through a symbolic link already on disk.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  std::vector<PendingLink> pending_links;
  std::set<std::string> link_paths;
  size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings end the unpacking too, as they are not ARCHIVE_OK.
    if (rc != ARCHIVE_OK) return unreadable(reader.get());
    ++entries;

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    auto parts = relative_components(name);
    if (!parts) return refused(kUnsafeEntry, name);
    if (parts->empty()) continue;  // the folder itself ("./")
    const std::string relative = join(*parts, parts->size());

    const mode_t type = archive_entry_filetype(entry);
    // A hard link is recognised by having a link target, not by its file type, so this comes
    // before the type tests. Its target is a path from the package's top, not from the link's
    // folder, and is reduced in the same way as entry names.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      auto target = relative_components(hardlink);
      if (!target || target->empty()) return refused(kLinkLeaves, name);
      archive_entry_set_hardlink(entry, join(*target, target->size()).c_str());
    } else if (type == AE_IFLNK) {
      // Links are made last, once every path of the package is known.
      const char* target = archive_entry_symlink(entry);
      pending_links.push_back({*parts, target != nullptr ? target : "", name});
      link_paths.insert(relative);
      continue;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refused(kSpecialFile, name);
    }

    archive_entry_set_pathname(entry, relative.c_str());
    // The mask drops the setuid, setgid and sticky bits and write access for group and others:
    // 04777 becomes 0755, and 0666 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return unreadable(writer.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return unreadable(reader.get());
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return unreadable(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return unreadable(writer.get());
  }
  // Closing applies the folder times and permissions that libarchive puts off until the contents
  // are written, so its result matters as much as that of each write.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return unreadable(writer.get());
  if (entries == 0) return common::fail(fmt::format("{}: it is empty", kArchiveUnreadable));

  // Needs the complete set of links, since a link late in the package can change where an earlier
  // one leads. With the checks in a loop of their own, a refusal comes before any link is made.
  for (const PendingLink& link : pending_links) {
    if (!link_stays_inside(link, link_paths)) return refused(kLinkLeaves, link.name);
  }
  for (const PendingLink& link : pending_links) {
    const fs::path at = join(link.path, link.path.size());
    std::error_code ec;
    // The link's folder may have no entry in the package. An error here is not looked at, because
    // symlink then fails and reports it; symlink also fails if the name is already taken.
    if (at.has_parent_path()) fs::create_directories(at.parent_path(), ec);
    if (::symlink(link.target.c_str(), at.c_str()) != 0) {
      return common::fail(fmt::format("{}: {}: {}", kArchiveUnreadable, link.name, std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

common::Result<void> extract_package(const fs::path& archive_path, const fs::path& destination) {
  // Made absolute before the thread changes its working folder, or a relative path would be looked
  // up inside the destination.
  const fs::path archive_abs = fs::absolute(archive_path);
  common::Result<void> result = common::fail(std::string(kArchiveUnreadable));
  std::thread worker([&] {
    // Threads of a process share one working folder on Linux. unshare gives this thread its own,
    // so the chdir does not move the rest of the program; without it, relative paths used
    // elsewhere would change meaning during an unpack.
    if (::unshare(CLONE_FS) != 0 || ::chdir(destination.c_str()) != 0) {
      result =
          common::fail(fmt::format("Could not unpack the update: {}: {}", destination.string(), std::strerror(errno)));
      return;
    }
    result = extract_here(archive_abs);
  });
  // The thread writes result through a reference, so it must have ended before result is read.
  worker.join();
  return result;
}

}  // namespace platform::updater
