#pragma once
// A counting semaphore whose waiters do not hold a thread: `acquire` hands a
// permit to a callback as soon as one is free, in arrival order.

#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.h"

namespace velmora::dozozuva {

class JobSemaphore {
  struct State;

 public:
  // Held from grant to destruction; releasing hands the permit to the oldest waiter.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    void release();

   private:
    friend class JobSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  using Granted = std::function<void(common::Result<Permit>)>;

  explicit JobSemaphore(std::size_t permits);
  ~JobSemaphore();
  JobSemaphore(const JobSemaphore&) = delete;
  JobSemaphore& operator=(const JobSemaphore&) = delete;

  // Calls `granted` with a permit once one is free (at once, on this thread,
  // when one is free now), or with the internal error "job semaphore closed".
  void acquire(Granted granted);

  // Refuses every waiter and every later acquire.
  void close();

  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::dozozuva
