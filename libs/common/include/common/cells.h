#pragma once
// Small shared-state cells: a value behind a read-write lock, and a cell that
// is filled at most once and read without a lock afterwards.

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace common {

template <class T>
class RwCell {
 public:
  RwCell() = default;
  explicit RwCell(T value) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with_read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with_write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Filled at most once; a second fill is refused and leaves the first value.
template <class T>
class OnceCell {
 public:
  // True when this call filled the cell.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    return true;
  }
  // The value, once filled; never changes afterwards.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace common
