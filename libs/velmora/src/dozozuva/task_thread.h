#pragma once
// The tasks of a stream (decoder, chunk producer, stage) wait on one another
// through bounded channels, so each gets a thread of its own: none can sit in
// a pool queue behind a task that is waiting for it. A task owns everything it
// touches and ends when its stream ends or its receiver goes away.

#include <thread>
#include <utility>

namespace velmora::dozozuva {

template <class F>
void start_stream_task(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

}  // namespace velmora::dozozuva
