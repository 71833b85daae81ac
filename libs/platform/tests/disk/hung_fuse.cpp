// A FUSE file system that never answers: lookups, getattr and statfs are
// received and left without a reply, as on a dead network or FUSE mount.
//
//   hung_fuse MOUNTPOINT
//
// Prints "mounted" on standard output once the mount is in place, then serves
// until it is killed or unmounted. Only for tests, inside a private mount
// namespace.

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cstdio>

namespace {

void no_lookup_reply(fuse_req_t, fuse_ino_t, const char*) {}
void no_getattr_reply(fuse_req_t, fuse_ino_t, fuse_file_info*) {}
void no_statfs_reply(fuse_req_t, fuse_ino_t) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hung_fuse MOUNTPOINT\n");
    return 2;
  }
  char* fuse_argv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse_lowlevel_ops ops{};
  ops.lookup = no_lookup_reply;
  ops.getattr = no_getattr_reply;
  ops.statfs = no_statfs_reply;
  fuse_session* session = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  const int rc = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return rc == 0 ? 0 : 1;
}
