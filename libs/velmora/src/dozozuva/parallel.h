#pragma once
// Splits [0, count) into contiguous parts run on a few threads at once, for
// the whole-buffer passes over large signals. Small inputs run inline.

#include <algorithm>
#include <cstddef>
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

}  // namespace velmora::dozozuva
