#pragma once
// The asynchronous runtime: a pool of worker threads for command tasks and
// timers, a separate elastic pool for blocking work (network, keyring, child
// processes, files, audio, inference), and a small elastic pool of its own,
// the local lane, for blocking work that touches only this machine's own
// state (the encrypted store, settings). Work on a worker never waits:
// whatever waits goes to the blocking pool (or a thread of its own), and a
// pause is a timer, so the workers stay free for other commands. Nothing
// that waits on the network runs on the local lane, so its work finds a
// thread however many remote calls hang on the blocking pool.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace common {

struct RuntimeOptions {
  unsigned workers = 0;                    // 0: max(4, hardware threads)
  unsigned blocking_max = 512;             // upper bound of blocking threads
  unsigned local_max = 64;                 // upper bound of the local lane's threads
  std::chrono::seconds blocking_idle{10};  // an idle blocking thread ends after this
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops accepting work, finishes running tasks, joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a worker thread; returns before it runs.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool; the future carries its result.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    run_blocking([task] { (*task)(); });
    return future;
  }

  // Runs `fn` on the local lane; the future carries its result. Only for
  // bodies that wait on nothing but this machine's own state (a statement on
  // the encrypted store, a setting): never the network, a keyring prompt, a
  // child process, a user's drive or another job of the blocking pool.
  template <class F>
  auto spawn_local(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    run_local([task] { (*task)(); });
    return future;
  }

  // Runs `fn` on a worker thread once `delay` has passed, unless the returned
  // handle was cancelled (or dropped: dropping cancels) before then.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
  };
  std::unique_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Runs `fn` on a worker thread once `delay` has passed. Nothing holds a
  // thread meanwhile; the timer keeps itself alive, and a runtime that ends
  // first drops `fn` unrun.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);

  unsigned worker_count() const;

 private:
  void run_blocking(std::function<void()> job);
  void run_local(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common
