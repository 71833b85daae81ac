#pragma once
// A bounded multi-producer, single-consumer channel. Senders wait while it is
// full; the receiver waits while it is empty. The stream ends for the receiver
// once every sender is gone; a send fails once the receiver is gone.
//
// The engine's producers (decoder, stage task) run on the runtime's blocking
// pool, so waiting here parks that pool thread, never a command worker.
//
// Wake-ups come in batches: a waiting receiver is woken once half the
// capacity is queued (or the last sender goes), a waiting sender once half the
// capacity is free, so that a producer and a consumer of equal speed do not
// wake each other for every single value. A side that is not waiting finds
// the values or the room at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::dozozuva {

template <class T>
class Channel {
  struct State {
    explicit State(std::size_t c) : capacity(c == 0 ? 1 : c) {}
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t senders_waiting = 0;
    bool receiver_waiting = false;
    bool receiver_alive = true;
    // A waiting receiver is woken at this many queued values; waiting senders
    // once no more than capacity - wake_at are queued.
    std::size_t wake_at() const { return (capacity + 1) / 2; }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Waits while the channel is full. False when the receiver is gone (the
    // value is dropped).
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      const auto room = [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; };
      if (!room()) {
        ++state_->senders_waiting;
        state_->not_full.wait(lock, room);
        --state_->senders_waiting;
      }
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      const bool wake = state_->receiver_waiting && state_->queue.size() >= state_->wake_at();
      lock.unlock();
      if (wake) state_->not_empty.notify_one();
      return true;
    }

    // Drops this sending end now.
    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->not_empty.notify_all();
      }
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or nullopt once the channel is empty and every sender gone.
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      const auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
      if (!ready()) {
        state_->receiver_waiting = true;
        state_->not_empty.wait(lock, ready);
        state_->receiver_waiting = false;
      }
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      const bool wake = state_->senders_waiting > 0 && state_->queue.size() + state_->wake_at() <= state_->capacity;
      lock.unlock();
      if (wake) state_->not_full.notify_all();
      return value;
    }

    // Drops the receiving end: waiting and later sends fail; queued values go.
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->not_full.notify_all();
      }
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velmora::dozozuva
