/*
 * Turns the kernel's mountinfo text into entries and picks the entry that holds a given path.
 * Lines that do not parse are dropped one by one, so a single odd line does not cost the whole
 * table. The lookup works on path text alone and touches no file system, which keeps it from
 * blocking on a dead mount.
 */
#include "platform/disk/mount_table.h"

#include "common/os_error.h"

#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace platform::disk {

namespace fs = std::filesystem;

namespace {

// "\040" -> " ": mountinfo escapes space, tab, newline and backslash in octal.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is kept as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own ++i then steps over
        // the fourth character.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The fields are views into the line, so they are valid only while its text lives. Runs of spaces
// count as one separator.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// Both numbers must use up their whole half: "8:1" gives 8 and 1, while "8:1x" fails. After a
// false return the outputs may already be partly written.
bool parse_device(std::string_view text, std::uint32_t& major, std::uint32_t& minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = std::from_chars(text.data(), text.data() + colon, major);
  auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
  return a.ec == std::errc() && a.ptr == text.data() + colon && b.ec == std::errc() &&
         b.ptr == text.data() + text.size();
}

// True when `outer` is "/" or equals `inner` or is a folder above it (whole components).
bool contains(std::string_view outer, std::string_view inner) {
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (!inner.starts_with(outer)) return false;
  // The next character must be a slash, so "/mnt" holds "/mnt/a" but not "/mnt2".
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto fields = split_spaces(line);
    // Six fixed fields, the dash and three fields after it make ten at least.
    if (fields.size() < 10) continue;
    // Optional fields start at index 6 and vary in number, so the dash has to be searched for.
    // Without one, dash ends at fields.size() and the line is skipped below.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    MountEntry m;
    if (!parse_device(fields[2], m.major, m.minor)) continue;
    m.root = unescape(fields[3]);
    m.mount_point = unescape(fields[4]);
    m.fstype = unescape(fields[dash + 1]);
    m.source = unescape(fields[dash + 2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

common::Result<std::vector<MountEntry>> read_mount_table(const DiskRoots& roots) {
  const fs::path file = roots.proc / "self" / "mountinfo";
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::fail(common::os_error_text(errno), "io");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

// The result points into `mounts`, so the vector must outlive it and stay unchanged. It is null
// when no mount point lies above the path.
const MountEntry* mount_for_path(const std::vector<MountEntry>& mounts, const fs::path& path,
                                 std::optional<std::uint64_t> device) {
  const std::string text = path.lexically_normal().native();
  std::string_view inner = text;
  if (inner.size() > 1 && inner.back() == '/') inner.remove_suffix(1);
  const MountEntry* best = nullptr;
  bool best_same_device = false;
  for (const auto& m : mounts) {
    if (!contains(m.mount_point, inner)) continue;
    const bool same_device = device && ::makedev(m.major, m.minor) == *device;
    if (best != nullptr) {
      if (best_same_device && !same_device) continue;
      // A matching device outranks a longer mount point; between equals the longer one wins, so
      // "/home" beats "/" for "/home/a". At the same length the later entry replaces the earlier,
      // as a later mount covers the one beneath it.
      if (best_same_device == same_device && m.mount_point.size() < best->mount_point.size()) continue;
    }
    best = &m;
    best_same_device = same_device;
  }
  return best;
}

// The match is exact, which is why a type can be listed both with and without its "fuse." prefix.
// A type not in the list counts as local.
bool is_network_fstype(std::string_view fstype) {
  static constexpr std::array<std::string_view, 17> kNetwork = {
      "nfs", "nfs4", "cifs", "smb3",  "smbfs", "fuse.sshfs",  "sshfs",  "ceph",       "glusterfs",
      "9p",  "afs",  "coda", "ncpfs", "davfs", "fuse.davfs2", "lustre", "fuse.rclone"};
  for (auto name : kNetwork) {
    if (fstype == name) return true;
  }
  return false;
}

}  // namespace platform::disk
