#pragma once
// Splits [0, count) into contiguous parts run on a few threads at once, for
// the whole-buffer passes over large signals. Small inputs run inline.
// ordered_pieces makes a sequence of pieces on helper threads and consumes
// them in order on the calling thread (a file written while it is made).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::dozozuva {

template <class F>  // F(begin, end)
void parallel_ranges(std::size_t count, std::size_t granule, F&& f) {
  constexpr std::size_t kMinPerThread = std::size_t{1} << 20;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min<std::size_t>({4, hw, std::max<std::size_t>(1, count / kMinPerThread)});
  if (parts <= 1) {
    f(std::size_t{0}, count);
    return;
  }
  std::size_t step = (count + parts - 1) / parts;
  step = (step + granule - 1) / granule * granule;
  std::vector<std::thread> threads;
  for (std::size_t begin = step; begin < count; begin += step)
    threads.emplace_back([&f, begin, end = std::min(count, begin + step)] { f(begin, end); });
  f(std::size_t{0}, std::min(count, step));
  for (auto& t : threads) t.join();
}

// Makes pieces 0 to count - 1 with make(piece, Buffer&) on up to three
// helper threads, at most a few pieces ahead of the one being consumed, and
// hands each to consume(piece, const Buffer&) on the calling thread, in order.
// The first failure of consume ends the run (pieces not yet consumed are
// dropped) and is returned. A single piece is made and consumed inline.
template <class Buffer, class Result, class Make, class Consume>
Result ordered_pieces(std::size_t count, Make&& make, Consume&& consume) {
  constexpr std::size_t kMaxHelpers = 3;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min({kMaxHelpers, hw > 1 ? hw - 1 : 1, count > 1 ? count : 0});
  if (helpers == 0) {
    Buffer buffer;
    for (std::size_t k = 0; k < count; ++k) {
      make(k, buffer);
      if (Result r = consume(k, static_cast<const Buffer&>(buffer)); !r) return r;
    }
    return Result{};
  }
  // Piece k goes to slot k % slots; a helper takes it once piece k - slots
  // has been consumed, so a slot is never made and consumed at once.
  const std::size_t slots = helpers + 2;
  std::vector<Buffer> buffers(slots);
  std::vector<char> ready(slots, 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;      // the next piece a helper takes
  std::size_t consumed = 0;  // pieces consumed so far
  bool stop = false;
  auto helper = [&] {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= count || next < consumed + slots; });
        if (stop || next >= count) return;
        k = next++;
      }
      make(k, buffers[k % slots]);
      {
        std::lock_guard lock(mutex);
        ready[k % slots] = 1;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(helper);
  Result result{};
  for (std::size_t k = 0; k < count; ++k) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready[k % slots] != 0; });
    }
    result = consume(k, static_cast<const Buffer&>(buffers[k % slots]));
    {
      std::lock_guard lock(mutex);
      ready[k % slots] = 0;
      consumed = k + 1;
      if (!result) stop = true;
    }
    changed.notify_all();
    if (!result) break;
  }
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace velmora::dozozuva
