// Loaded into a program with LD_PRELOAD: counts the calls that change files
// below chosen folders, across all its threads, and kills the program with
// SIGKILL right before the N-th of them (the call does not happen), as a
// power cut or `kill -9` at that moment would leave the disk.
//
// Settings (environment):
//   VELMORA_KILL_PATHS  folders, separated by ":", whose files count (absolute)
//   VELMORA_KILL_ARM    a file: counting starts once it exists (unset: at once)
//   VELMORA_KILL_AT     N: SIGKILL before the N-th counted call (unset or 0: never)
//   VELMORA_KILL_LOG    a file that receives one line per counted call,
//                       "N call path", and "killed N call path" before the kill
//
// Counted calls: writes into a regular file (write, pwrite, writev, pwritev,
// fwrite, sendfile, copy_file_range), size changes (ftruncate, fallocate),
// names made or taken away (rename, link, symlink, unlink, remove, mkdir,
// rmdir, and an open or fopen that creates a file or cuts one to nothing).
// Everything goes through raw system calls inside, so nothing here counts
// itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Settings {
  std::vector<std::string> paths;
  std::string arm;
  std::uint64_t kill_at = 0;
  std::string log;
  bool active = false;
};

const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    if (const char* p = std::getenv("VELMORA_KILL_PATHS")) {
      std::string_view rest(p);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        std::string_view one = rest.substr(0, colon);
        while (one.size() > 1 && one.back() == '/') one.remove_suffix(1);
        if (!one.empty() && one.front() == '/') out.paths.emplace_back(one);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    if (const char* a = std::getenv("VELMORA_KILL_ARM")) out.arm = a;
    if (const char* k = std::getenv("VELMORA_KILL_AT")) out.kill_at = std::strtoull(k, nullptr, 10);
    if (const char* l = std::getenv("VELMORA_KILL_LOG")) out.log = l;
    out.active = !out.paths.empty();
    return out;
  }();
  return s;
}

std::atomic<std::uint64_t> g_count{0};
std::atomic<bool> g_armed{false};
thread_local bool t_inside = false;

bool armed() {
  if (g_armed.load(std::memory_order_acquire)) return true;
  const Settings& s = settings();
  if (s.arm.empty() || syscall(SYS_faccessat, AT_FDCWD, s.arm.c_str(), F_OK, 0) == 0) {
    g_armed.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

bool below(const std::string& path) {
  for (const auto& root : settings().paths) {
    if (path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/' || root == "/")) {
      return true;
    }
  }
  return false;
}

std::string link_target(const char* link) {
  char buffer[4096];
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The path a descriptor of a regular file names; empty for anything else.
std::string fd_path(int fd) {
  struct stat st {};
  if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return link_target(("/proc/self/fd/" + std::to_string(fd)).c_str());
}

// `path` made absolute against `dirfd` (AT_FDCWD: the working folder).
std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buffer[4096];
    if (syscall(SYS_getcwd, buffer, sizeof buffer) <= 0) return {};
    base = buffer;
  } else {
    base = link_target(("/proc/self/fd/" + std::to_string(dirfd)).c_str());
  }
  return base + "/" + path;
}

void log_line(const std::string& line) {
  const Settings& s = settings();
  if (s.log.empty()) return;
  const long fd = syscall(SYS_openat, AT_FDCWD, s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  while (!rest.empty()) {
    const long n = syscall(SYS_write, fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  syscall(SYS_close, fd);
}

// Called before a change of `path`: counts it, and kills at the chosen one.
void before(const char* call, const std::string& path) {
  const Settings& s = settings();
  if (!s.active || t_inside || path.empty() || !below(path) || !armed()) return;
  t_inside = true;
  const std::uint64_t n = g_count.fetch_add(1) + 1;
  const std::string what = std::to_string(n) + " " + call + " " + path + "\n";
  if (s.kill_at != 0 && n == s.kill_at) {
    log_line("killed " + what);
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
  }
  log_line(what);
  t_inside = false;
}

void before_fd(const char* call, int fd) {
  if (!settings().active || t_inside) return;
  before(call, fd_path(fd));
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool creates(int dirfd, const char* path, int flags) {
  if ((flags & O_TRUNC) != 0) return true;
  if ((flags & O_CREAT) == 0) return false;
  return syscall(SYS_faccessat, dirfd, path, F_OK, 0) != 0;
}

// The mode argument of an open call, there only when it may create a file.
#define VELMORA_CREATION_MODE(flags, mode)         \
  mode_t mode = 0;                                 \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {    \
    va_list args;                                  \
    va_start(args, flags);                         \
    mode = static_cast<mode_t>(va_arg(args, int)); \
    va_end(args);                                  \
  }

// The real open (no `dirfd`) or openat, by `name`, counted when it creates
// or empties a file.
int open_counted(const char* name, std::optional<int> dirfd, const char* path, int flags, mode_t mode) {
  if (creates(dirfd.value_or(AT_FDCWD), path, flags)) before("open", absolute(dirfd.value_or(AT_FDCWD), path));
  if (!dirfd) return real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
  return real<int (*)(int, const char*, int, ...)>(name)(*dirfd, path, flags, mode);
}

// An fopen (by `name`) that counts when it creates or empties a file.
FILE* fopen_counted(const char* name, const char* path, const char* mode) {
  const bool writes = mode != nullptr && (mode[0] == 'w' || mode[0] == 'a');
  if (writes && (mode[0] == 'w' || syscall(SYS_faccessat, AT_FDCWD, path, F_OK, 0) != 0)) {
    before("fopen", absolute(AT_FDCWD, path));
  }
  return real<FILE* (*)(const char*, const char*)>(name)(path, mode);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  before_fd("write", fd);
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  before_fd("pwrite", fd);
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  before_fd("pwrite64", fd);
  return real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
  before_fd("writev", fd);
  return real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, iov, n);
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t offset) {
  before_fd("pwritev", fd);
  return real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev")(fd, iov, n, offset);
}

size_t fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  before_fd("fwrite", fileno(stream));
  return real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite")(ptr, size, n, stream);
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  before_fd("sendfile", out_fd);
  return real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile")(out_fd, in_fd, offset, count);
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) {
  before_fd("sendfile", out_fd);
  return real<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64")(out_fd, in_fd, offset, count);
}

ssize_t copy_file_range(int in_fd, loff_t* in_off, int out_fd, loff_t* out_off, size_t len, unsigned flags) {
  before_fd("copy_file_range", out_fd);
  return real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range")(in_fd, in_off, out_fd,
                                                                                            out_off, len, flags);
}

int ftruncate(int fd, off_t length) {
  before_fd("ftruncate", fd);
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  before_fd("ftruncate", fd);
  return real<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  before_fd("fallocate", fd);
  return real<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, len);
}

int posix_fallocate(int fd, off_t offset, off_t len) {
  before_fd("fallocate", fd);
  return real<int (*)(int, off_t, off_t)>("posix_fallocate")(fd, offset, len);
}

int rename(const char* from, const char* to) {
  before("rename", absolute(AT_FDCWD, to));
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  before("rename", absolute(to_dir, to));
  return real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  before("rename", absolute(to_dir, to));
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  before("link", absolute(AT_FDCWD, to));
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  before("link", absolute(to_dir, to));
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int symlink(const char* target, const char* path) {
  before("symlink", absolute(AT_FDCWD, path));
  return real<int (*)(const char*, const char*)>("symlink")(target, path);
}

int unlink(const char* path) {
  before("unlink", absolute(AT_FDCWD, path));
  return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  before("unlink", absolute(dirfd, path));
  return real<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int remove(const char* path) {
  before("remove", absolute(AT_FDCWD, path));
  return real<int (*)(const char*)>("remove")(path);
}

int rmdir(const char* path) {
  before("rmdir", absolute(AT_FDCWD, path));
  return real<int (*)(const char*)>("rmdir")(path);
}

int mkdir(const char* path, mode_t mode) {
  before("mkdir", absolute(AT_FDCWD, path));
  return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  before("mkdir", absolute(dirfd, path));
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

int open(const char* path, int flags, ...) {
  VELMORA_CREATION_MODE(flags, mode);
  return open_counted("open", std::nullopt, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  VELMORA_CREATION_MODE(flags, mode);
  return open_counted("open64", std::nullopt, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  VELMORA_CREATION_MODE(flags, mode);
  return open_counted("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  VELMORA_CREATION_MODE(flags, mode);
  return open_counted("openat64", dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return fopen_counted("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return fopen_counted("fopen64", path, mode); }

}  // extern "C"
