#include "common/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {

// Threads are added while work waits and none is idle, up to `max`; an idle
// thread leaves after `idle`.
class ElasticPool {
 public:
  ElasticPool(unsigned max, std::chrono::seconds idle) : max_(max), idle_(idle) {}

  ~ElasticPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
    for (auto& t : finished_) t.join();
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Every queued job needs a thread of its own: an idle one that has not
    // been woken for an earlier job yet, or a new one. (A job may wait for a
    // later one, so leaving it queued behind a busy thread can hang both.)
    if (idle_threads_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_ < max_) {
      ++threads_;
      reap_locked();
      workers_.emplace_back([this] { loop(); });
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_threads_;
      bool woke = cv_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); });
      --idle_threads_;
      if (!woke) break;
    }
    // Hand our own thread object to the reaper list so it can be joined.
    auto self = std::this_thread::get_id();
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get_id() == self) {
        finished_.push_back(std::move(*it));
        workers_.erase(it);
        break;
      }
    }
    --threads_;
    done_cv_.notify_all();
  }

  void reap_locked() {
    // Threads in `finished_` have left their loop; joining them is quick.
    for (auto& t : finished_) {
      if (t.get_id() != std::this_thread::get_id()) t.join();
    }
    finished_.clear();
  }

  const unsigned max_;
  const std::chrono::seconds idle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> finished_;
  unsigned threads_ = 0;
  unsigned idle_threads_ = 0;
  bool stopping_ = false;
};

class AsioTimer final : public Runtime::Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  ~AsioTimer() override { cancel(); }
  void cancel() override {
    *cancelled_ = true;
    timer_.cancel();
  }
  asio::steady_timer timer_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  ElasticPool blocking;
  ElasticPool local;

  explicit Impl(const RuntimeOptions& o)
      : blocking(std::max(1u, o.blocking_max), o.blocking_idle), local(std::max(1u, o.local_max), o.blocking_idle) {}
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  unsigned n = options.workers;
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::run_blocking(std::function<void()> job) { impl_->blocking.post(std::move(job)); }

void Runtime::run_local(std::function<void()> job) { impl_->local.post(std::move(job)); }

std::unique_ptr<Runtime::Timer> Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_unique<AsioTimer>(impl_->io);
  timer->timer_.expires_after(delay);
  timer->timer_.async_wait([cancelled = timer->cancelled_, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec && !*cancelled) fn();
  });
  return timer;
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The handler owns the timer; an io_context that goes away first destroys
  // the handler (and with it the timer) without running it.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

}  // namespace common
