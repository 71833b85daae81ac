/*
 * Gives access to the state that commands share. The database pool is a cell that may still be
 * empty, and both pool() and drive_deadline() handle that case instead of assuming an open store.
 * CancelRegistry links a run to the commands that cancel it: its mutex guards the map, while the
 * flag is atomic, so a run can poll it without the lock.
 */
#include "state/app_state.h"

#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app {

AppState::AppState() = default;

AppState::~AppState() = default;

// The caller gets its own shared reference to the pool.
common::Result<DbPool> AppState::pool() const {
  if (const DbPool* p = db_pool.get()) return *p;
  return common::fail(std::string(kStoreNotReady), "store_not_ready");
}

std::chrono::milliseconds drive_deadline(const Managed& state) {
  const DbPool* p = state.app_state ? state.app_state->db_pool.get() : nullptr;
  return velmora::fs::store::drive_deadline(p != nullptr ? p->get() : nullptr);
}

std::string_view to_string(WarmupStatus status) {
  switch (status) {
    case WarmupStatus::Pending:
      return "pending";
    case WarmupStatus::InProgress:
      return "in_progress";
    case WarmupStatus::Ready:
      return "ready";
    case WarmupStatus::Failed:
      return "failed";
    case WarmupStatus::Skipped:
      return "skipped";
  }
  // Reached only by a value outside the enumerators.
  return "pending";
}

CancelFlag CancelRegistry::register_run(const std::string& run_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  flags_[run_id] = flag;
  return flag;
}

bool CancelRegistry::cancel(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(run_id);
  if (it == flags_.end()) return false;
  // The entry stays in the map, so cancelling the same run again also returns true.
  it->second->store(true);
  return true;
}

void CancelRegistry::remove(const std::string& run_id, const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(run_id);
  // Flags are compared by pointer. If run A registers "x" and run B then registers "x", A's
  // removal finds B's flag and leaves it in place.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

}  // namespace velmora::app
