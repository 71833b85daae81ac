#pragma once
// Splits [0, count) into contiguous parts run on a few threads at once, for
// the whole-buffer passes over large signals. Small inputs run inline.
// ordered_stream and ordered_pieces make a sequence of pieces on helper
// threads and consume them in order on the calling thread.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// Slot buffers kept from one run of ordered_stream to the next (a few per
// buffer type), so that a run works in memory already in use instead of
// faulting fresh pages in for every job.
template <class Buffer>
class KeptBuffers {
 public:
  static std::vector<Buffer> take(std::size_t count) {
    std::vector<Buffer> buffers;
    {
      std::lock_guard lock(mutex());
      auto& k = kept();
      while (!k.empty() && buffers.size() < count) {
        buffers.push_back(std::move(k.back()));
        k.pop_back();
      }
    }
    buffers.resize(count);
    return buffers;
  }
  static void give(std::vector<Buffer>& buffers) {
    std::lock_guard lock(mutex());
    auto& k = kept();
    for (Buffer& b : buffers) {
      if (k.size() >= kMaxKept) break;
      k.push_back(std::move(b));
    }
  }

 private:
  static constexpr std::size_t kMaxKept = 10;  // the slots of two runs at once
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Buffer>& kept() {
    static std::vector<Buffer> k;
    return k;
  }
};

// Makes a sequence of pieces of unknown length on up to three helper threads
// and consumes them in order on the calling thread (a file written while it
// is made). Helpers claim pieces one at a time and in order with
// claim(k, Buffer&) -> bool (false: the sequence has ended; claims may wait,
// e.g. on a channel), then make(k, Buffer&) them side by side; consume(k,
// const Buffer&) sees each, in order. At most a few pieces are ahead of the
// one being consumed. The first failure of consume ends the run (a claim
// already waiting finishes, pieces not yet consumed are dropped) and is
// returned. With one processor everything runs inline.
template <class Buffer, class Result, class Claim, class Make, class Consume>
Result ordered_stream(Claim&& claim, Make&& make, Consume&& consume) {
  constexpr std::size_t kMaxHelpers = 3;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min(kMaxHelpers, hw - 1);
  if (helpers == 0) {
    Buffer buffer;
    for (std::size_t k = 0; claim(k, buffer); ++k) {
      make(k, buffer);
      if (Result r = consume(k, static_cast<const Buffer&>(buffer)); !r) return r;
    }
    return Result{};
  }
  // Piece k goes to slot k % slots; it is claimed once piece k - slots has
  // been consumed, so a slot is never made and consumed at once. Each side
  // is woken only when what it waits for has happened: the consumer when its
  // next piece is ready, one helper when a slot is free.
  const std::size_t slots = helpers + 2;
  std::vector<Buffer> buffers = KeptBuffers<Buffer>::take(slots);
  std::vector<char> ready(slots, 0);
  std::mutex claiming;  // held by the one helper claiming the next piece
  std::mutex mutex;
  std::condition_variable slot_free;
  std::condition_variable piece_ready;
  std::size_t next = 0;            // the next piece to claim
  std::size_t consumed = 0;        // pieces consumed so far
  std::size_t end = SIZE_MAX;      // the number of pieces, once a claim found the end
  std::size_t awaited = SIZE_MAX;  // the piece the consumer waits for
  bool stop = false;
  auto helper = [&] {
    for (;;) {
      std::size_t k;
      std::unique_lock claim_lock(claiming);
      {
        std::unique_lock lock(mutex);
        slot_free.wait(lock, [&] { return stop || next >= end || next < consumed + slots; });
        if (stop || next >= end) return;
        k = next;
      }
      const bool claimed = claim(k, buffers[k % slots]);
      {
        std::lock_guard lock(mutex);
        if (claimed) {
          next = k + 1;
        } else {
          end = k;
        }
      }
      claim_lock.unlock();
      if (!claimed) {
        piece_ready.notify_one();
        slot_free.notify_all();
        return;
      }
      make(k, buffers[k % slots]);
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        ready[k % slots] = 1;
        wake = awaited == k;
      }
      if (wake) piece_ready.notify_one();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(helper);
  Result result{};
  for (std::size_t k = 0;; ++k) {
    {
      std::unique_lock lock(mutex);
      awaited = k;
      piece_ready.wait(lock, [&] { return ready[k % slots] != 0 || k >= end; });
      awaited = SIZE_MAX;
      if (ready[k % slots] == 0) break;
    }
    result = consume(k, static_cast<const Buffer&>(buffers[k % slots]));
    {
      std::lock_guard lock(mutex);
      ready[k % slots] = 0;
      consumed = k + 1;
      if (!result) stop = true;
    }
    if (!result) {
      slot_free.notify_all();
      break;
    }
    slot_free.notify_one();
  }
  for (auto& t : threads) t.join();
  KeptBuffers<Buffer>::give(buffers);
  return result;
}

// ordered_stream over pieces 0 to count - 1, each made with make(piece, Buffer&).
template <class Buffer, class Result, class Make, class Consume>
Result ordered_pieces(std::size_t count, Make&& make, Consume&& consume) {
  if (count <= 1) {  // a single piece is made and consumed inline
    Buffer buffer;
    if (count == 0) return Result{};
    make(std::size_t{0}, buffer);
    return consume(std::size_t{0}, static_cast<const Buffer&>(buffer));
  }
  return ordered_stream<Buffer, Result>([count](std::size_t k, Buffer&) { return k < count; }, make, consume);
}

}  // namespace velmora::dozozuva
