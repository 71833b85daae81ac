/*
 * Ties a registry entry to an object's lifetime: the constructor registers the run or makes a
 * private flag, and the destructor removes only what was registered.
 */
#include "state/cancel_registration.h"

namespace velmora::app {

CancelRegistration::CancelRegistration(std::shared_ptr<CancelRegistry> registry, std::string run_id)
    : run_id_(std::move(run_id)) {
  if (registry && !run_id_.empty()) {
    registry_ = std::move(registry);
    flag_ = registry_->register_run(run_id_);
  } else {
    flag_ = std::make_shared<std::atomic<bool>>(false);
  }
}

CancelRegistration::~CancelRegistration() {
  if (registry_) registry_->remove(run_id_, flag_);
}

}  // namespace velmora::app
