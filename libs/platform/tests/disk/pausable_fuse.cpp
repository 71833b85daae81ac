// A FUSE file system that passes every call through to a folder and can stop
// answering in the middle of a write, as a network or FUSE drive that hangs
// while a program writes to it.
//
//   pausable_fuse BACKING MOUNTPOINT [FREEZE_NAME]
//
// Prints "mounted" on standard output once the mount is in place. With
// FREEZE_NAME, the first write into a file whose name (its last path part)
// ends with it is held without an answer, and with it every later call (the server serves
// one call at a time): it prints "frozen {path}" and answers again once it
// gets SIGUSR1, completing the held write. SIGSTOP and SIGCONT pause and
// resume it at any point. Serves until it is killed or unmounted. Only for
// tests, inside a private mount namespace.

#define FUSE_USE_VERSION 34
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_backing;
std::string g_freeze_name;
bool g_frozen_once = false;
sem_t g_resume;

std::string real(const char* path) { return g_backing + path; }

int result(int rc) { return rc < 0 ? -errno : rc; }

void on_resume(int) { sem_post(&g_resume); }

// Holds the first write into a file whose name ends with g_freeze_name until SIGUSR1.
void maybe_freeze(const char* path) {
  if (g_freeze_name.empty() || g_frozen_once) return;
  const char* slash = std::strrchr(path, '/');
  if (!std::string_view(slash != nullptr ? slash + 1 : path).ends_with(g_freeze_name)) return;
  g_frozen_once = true;
  std::printf("frozen %s\n", path);
  std::fflush(stdout);
  while (sem_wait(&g_resume) != 0 && errno == EINTR) {
  }
}

void* on_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  std::printf("mounted\n");
  std::fflush(stdout);
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int on_access(const char* path, int mask) { return result(::access(real(path).c_str(), mask)); }

int on_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int on_mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int on_unlink(const char* path) { return result(::unlink(real(path).c_str())); }
int on_rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int on_symlink(const char* to, const char* path) { return result(::symlink(to, real(path).c_str())); }
int on_link(const char* from, const char* to) { return result(::link(real(from).c_str(), real(to).c_str())); }

int on_rename(const char* from, const char* to, unsigned int flags) {
  return result(
      static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags)));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  maybe_freeze(path);
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_statfs(const char* path, struct statvfs* st) { return result(::statvfs(real(path).c_str(), st)); }

int on_flush(const char*, fuse_file_info*) { return 0; }

int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsync(const char*, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int on_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (mode != 0) return -EOPNOTSUPP;
  return -::posix_fallocate(static_cast<int>(fi->fh), offset, length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: pausable_fuse BACKING MOUNTPOINT [FREEZE_NAME]\n");
    return 2;
  }
  g_backing = argv[1];
  if (argc == 4) g_freeze_name = argv[3];
  sem_init(&g_resume, 0, 0);
  struct sigaction resume {};
  resume.sa_handler = on_resume;
  sigemptyset(&resume.sa_mask);
  sigaction(SIGUSR1, &resume, nullptr);

  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.access = on_access;
  ops.readlink = on_readlink;
  ops.readdir = on_readdir;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.symlink = on_symlink;
  ops.link = on_link;
  ops.rename = on_rename;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.create = on_create;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = on_statfs;
  ops.flush = on_flush;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.fallocate = on_fallocate;
  // In the foreground, one call at a time: a held call holds every other.
  char foreground[] = "-f";
  char single[] = "-s";
  char* fuse_argv[] = {argv[0], argv[2], foreground, single, nullptr};
  return fuse_main(4, fuse_argv, &ops, nullptr);
}
