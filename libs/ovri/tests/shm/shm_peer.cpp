// A small program of ours for the shared-memory tests: creates a segment in
// its own process (so the test can limit that process), checks the bytes and
// reports what happened, one "key=value" a line on standard output.
//   ovri_shm_peer <size>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ovri/shm/locked_shm.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto shm = ovri::shm::create_locked_shm(bytes);
  if (!shm) {
    std::printf("error=%s\n", shm.error().message.c_str());
    return 1;
  }
  const bool same = shm->bytes().size() == size && std::equal(bytes.begin(), bytes.end(), shm->bytes().begin());
  std::printf("name=%s\nlocked=%d\nsame=%d\n", shm->child_name().c_str(), shm->locked() ? 1 : 0, same ? 1 : 0);
  std::fflush(stdout);
  shm->release();
  return 0;
}
