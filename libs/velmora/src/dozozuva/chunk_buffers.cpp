#include "chunk_buffers.h"

#include <mutex>
#include <utility>

namespace velmora::dozozuva {

namespace {

// Enough lists for the chunks two streams hold in their channels; lists
// larger than a chunk of eight channels at the usual chunk length are freed.
constexpr std::size_t kMaxKept = 64;
constexpr std::size_t kMaxKeptSamples = 8 * 8192;

struct Kept {
  std::mutex mutex;
  std::vector<std::vector<float>> lists;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::vector<float> take_chunk_buffer() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.lists.empty()) return {};
  std::vector<float> list = std::move(k.lists.back());
  k.lists.pop_back();
  return list;
}

void release_chunk_buffer(std::vector<float>&& samples) {
  if (samples.capacity() == 0 || samples.capacity() > kMaxKeptSamples) return;
  samples.clear();
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.lists.size() < kMaxKept) k.lists.push_back(std::move(samples));
}

}  // namespace velmora::dozozuva
