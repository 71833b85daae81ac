/*
 * A counting semaphore that calls back instead of blocking: acquire runs the callback with a
 * Permit at once or queues it, and a released Permit goes to the oldest waiter. The state is
 * shared between the semaphore and its permits, so a permit may outlive the semaphore. Callbacks
 * run outside the mutex, which lets them call back into the semaphore without deadlock.
 */
#include "velmora/dozozuva/job_semaphore.h"

#include <deque>
#include <mutex>
#include <vector>

#include "velmora/dozozuva/engine_error.h"

namespace velmora::dozozuva {

struct JobSemaphore::State {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<Granted> waiters;
};

namespace {
constexpr std::string_view kClosed = "job semaphore closed";
}

JobSemaphore::JobSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

JobSemaphore::~JobSemaphore() = default;

void JobSemaphore::acquire(Granted granted) {
  {
    std::unique_lock lock(state_->mutex);
    // Newcomers also queue while others wait, which keeps the order first come, first served.
    if (!state_->closed && (state_->available == 0 || !state_->waiters.empty())) {
      state_->waiters.push_back(std::move(granted));
      return;
    }
    if (!state_->closed) --state_->available;
    if (state_->closed) {
      lock.unlock();
      granted(common::fail(internal_error(kClosed)));
      return;
    }
  }
  granted(Permit(state_));
}

void JobSemaphore::close() {
  // Waiters are taken out under the lock and refused after it; a second close finds the queue
  // empty.
  std::deque<Granted> refused;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    refused.swap(state_->waiters);
  }
  for (auto& waiter : refused) waiter(common::fail(internal_error(kClosed)));
}

std::size_t JobSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

JobSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

JobSemaphore::Permit& JobSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far is given back before the new one replaces it.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

JobSemaphore::Permit::~Permit() { release(); }

void JobSemaphore::Permit::release() {
  if (!state_) return;
  // Emptying state_ first makes a repeated release do nothing, so each permit is returned once.
  auto state = std::move(state_);
  Granted next;
  {
    std::lock_guard lock(state->mutex);
    if (!state->closed && !state->waiters.empty()) {
      // The permit passes straight to the oldest waiter.
      next = std::move(state->waiters.front());
      state->waiters.pop_front();
    } else {
      // After close, permits are still counted back in, but acquire no longer hands them out.
      ++state->available;
    }
  }
  // Runs the waiter on the releasing thread; available was not raised, since the permit only
  // changes hands.
  if (next) next(Permit(state));
}

}  // namespace velmora::dozozuva
