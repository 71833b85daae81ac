#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind; then its next
// receive reports how many it missed and goes on with the oldest value kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace common {

template <class T>
class Broadcast {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> buffer;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    size_t capacity;
    size_t senders = 1;
    bool closed = false;
  };

 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  using Received = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    // Waits for the next value (or Lagged / Closed).
    Received recv() { return recv_until(std::nullopt); }
    // As recv, but gives up after `timeout` (nullopt then).
    std::optional<Received> recv_for(std::chrono::milliseconds timeout) {
      auto r = recv_until(std::chrono::steady_clock::now() + timeout);
      if (std::holds_alternative<Closed>(r) && !closed_) return std::nullopt;
      return r;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t seq) : shared_(std::move(s)), seq_(seq) {}
    Received recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
      std::unique_lock lock(shared_->mutex);
      auto ready = [&] { return seq_ < shared_->next_seq || shared_->closed; };
      if (deadline) {
        if (!shared_->cv.wait_until(lock, *deadline, ready)) return Closed{};
      } else {
        shared_->cv.wait(lock, ready);
      }
      std::uint64_t oldest = shared_->next_seq - shared_->buffer.size();
      if (seq_ < oldest) {
        std::uint64_t missed = oldest - seq_;
        seq_ = oldest;
        return Lagged{missed};
      }
      if (seq_ < shared_->next_seq) {
        T value = shared_->buffer[static_cast<size_t>(seq_ - oldest)];
        ++seq_;
        return value;
      }
      closed_ = true;
      return Closed{};
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t seq_;
    bool closed_ = false;
  };

  explicit Broadcast(size_t capacity) : shared_(std::make_shared<Shared>()) { shared_->capacity = capacity; }
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends to every current receiver; never blocks (the oldest value is dropped
  // when the buffer is full).
  void send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return;
      shared_->buffer.push_back(std::move(value));
      if (shared_->buffer.size() > shared_->capacity) shared_->buffer.pop_front();
      ++shared_->next_seq;
    }
    shared_->cv.notify_all();
  }

  Receiver subscribe() {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->next_seq);
  }

  void close() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

  size_t capacity() const { return shared_->capacity; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace common
