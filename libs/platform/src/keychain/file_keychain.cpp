/*
 * Keeps passwords in one text file, one item per line with service, account and secret separated
 * by tabs. Both lookup and store first lock a file beside it (shared for reading, exclusive for
 * writing) and then parse the whole keychain through read_items. store changes the list in memory,
 * writes it to a temporary file and renames that over the old one, so the old content stays whole
 * until the new one is complete. The lock is held by the returned descriptor and ends with it, at
 * the end of each call.
 */
#include "platform/keychain/file_keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// One line of the file, with its three fields already unescaped.
struct Item {
  std::string service;
  std::string account;
  std::string secret;
};

std::string sys_error(int err) { return std::strerror(err); }

using Fd = common::UniqueFd;

// After this a raw tab or newline in the file can only be a separator. The backslash is escaped
// too, so that a stored backslash followed by "t" does not come back as a tab.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The inverse of escape. A backslash at the very end, or before any character other than a
// backslash, "t" or "n", makes the whole field malformed.
common::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return common::fail(keychain_failure("malformed keychain file"));
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return common::fail(keychain_failure("malformed keychain file"));
    }
  }
  return out;
}

// One bad line fails the whole file. store relies on this: if bad lines were skipped, its rewrite
// would drop them for good.
common::Result<std::vector<Item>> parse(std::string_view text) {
  std::vector<Item> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline end is text.size(), so pos lands one past it and the loop still
    // stops.
    pos = end + 1;
    // An item always has its two tabs, even with three empty fields, so an empty line is never an
    // item.
    if (line.empty()) continue;
    size_t t1 = line.find('\t');
    // With no first tab t2 is npos as well, so one check covers both. For a line of "s", tab, "a",
    // tab, "x" the tabs are at 1 and 3: service is [0,1), account one character from 2, secret the
    // rest from 4.
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return common::fail(keychain_failure("malformed keychain file"));
    auto service = unescape(line.substr(0, t1));
    auto account = unescape(line.substr(t1 + 1, t2 - t1 - 1));
    auto secret = unescape(line.substr(t2 + 1));
    if (!service || !account || !secret) return common::fail(keychain_failure("malformed keychain file"));
    items.push_back({std::move(*service), std::move(*account), std::move(*secret)});
  }
  return items;
}

// Reads the whole file; an absent file is an empty keychain.
common::Result<std::vector<Item>> read_items(const fs::path& file) {
  // O_NOFOLLOW makes the open fail if the file is a symbolic link, which is then reported as no
  // access.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::vector<Item>{};
    return common::fail(keychain_no_access("cannot open " + file.string() + ": " + sys_error(errno)));
  }
  struct stat st {};
  // Type and mode are taken from the open descriptor, so they describe the very file that is read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return common::fail(keychain_failure(file.string() + " is not a regular file"));
  }
  // The mask covers all group and other bits: 0640 & 077 is 040 and is refused, 0600 gives 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    // Someone else could have read the secrets: refuse rather than use them.
    return common::fail(keychain_no_access(file.string() + " is readable by other users (mode must be 0600)"));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(keychain_failure("cannot read " + file.string() + ": " + sys_error(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parse(text);
}

// Takes the advisory lock beside the file (created 0600), creating the folder (0700).
common::Result<Fd> lock_file(const fs::path& file, int operation) {
  std::error_code ec;
  const fs::path dir = file.parent_path();
  // Only a folder found missing here gets mode 0700; the mode of an existing one is left as it is.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return common::fail(keychain_no_access("cannot create " + dir.string() + ": " + ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  // The lock needs its own file: store replaces the keychain file by rename, so a lock on that one
  // would stay with the old file while others lock the new one. "keys" is locked through
  // "keys.lock".
  fs::path lock_path = file;
  lock_path += ".lock";
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return common::fail(keychain_no_access("cannot open " + lock_path.string() + ": " + sys_error(errno)));
  }
  // Waits until the other holders let go; a signal only restarts the wait.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR)
      return common::fail(keychain_failure("cannot lock " + lock_path.string() + ": " + sys_error(errno)));
  }
  return common::Result<Fd>(std::move(fd));
}

}  // namespace

// A missing item is a success with an empty optional, as is a missing file; errors are kept for a
// keychain that cannot be used.
common::Result<std::optional<std::string>> FileKeychain::lookup(std::string_view service, std::string_view account) {
  auto lock = lock_file(file_, LOCK_SH);
  if (!lock) return common::fail(lock.error());
  auto items = read_items(file_);
  if (!items) return common::fail(items.error());
  for (auto& item : *items) {
    if (item.service == service && item.account == account) {
      if (!common::is_valid_utf8(item.secret)) return common::fail(keychain_not_utf8());
      return std::optional<std::string>{std::move(item.secret)};
    }
  }
  return std::optional<std::string>{};
}

common::Result<void> FileKeychain::store(std::string_view service, std::string_view account, std::string_view secret) {
  // The lock covers both the read and the rename. Otherwise two writers could start from the same
  // list and the later one would undo the earlier one's change.
  auto lock = lock_file(file_, LOCK_EX);
  if (!lock) return common::fail(lock.error());
  auto items = read_items(file_);
  if (!items) return common::fail(items.error());
  bool replaced = false;
  // The loop does not stop at the first match, so duplicate lines for one item all get the new
  // secret.
  for (auto& item : *items) {
    if (item.service == service && item.account == account) {
      item.secret = std::string(secret);
      replaced = true;
    }
  }
  if (!replaced) items->push_back({std::string(service), std::string(account), std::string(secret)});

  std::string text;
  for (const auto& item : *items) {
    text += escape(item.service) + '\t' + escape(item.account) + '\t' + escape(item.secret) + '\n';
  }

  // In the same folder as the target, since rename cannot cross file systems. mkostemp fills in
  // the X's inside tmp, so the later unlink and rename use the real name.
  std::string tmp = file_.string() + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mkostemp creates the file with mode 0600
  if (fd.get() < 0) {
    return common::fail(keychain_no_access("cannot create a file beside " + file_.string() + ": " + sys_error(errno)));
  }
  auto discard = [&](std::string what) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::fail(keychain_failure(what + " " + file_.string() + ": " + sys_error(err)));
  };
  size_t done = 0;
  // write may take only part of the data, so each turn goes on from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; after a crash the name could otherwise point to an
  // incomplete file.
  if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) return discard("cannot write");
  // Closed by hand, so that an error reported only on close still stops the rename.
  if (::close(fd.release()) != 0) return discard("cannot write");
  if (::rename(tmp.c_str(), file_.c_str()) != 0) return discard("cannot replace");
  return {};
}

}  // namespace platform
