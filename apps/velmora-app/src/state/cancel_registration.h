#pragma once
// One run's place in the CancelRegistry for as long as the run lasts.
//
//   CancelRegistration registration(registry, run_id);   // "" : not registered
//   engine.run(*registration.flag());
//   // leaving the scope removes this run's flag, never a newer run's
//
// An empty run id gets a fresh flag that no command can reach.

#include <memory>
#include <string>

#include "state/app_state.h"

namespace velmora::app {

class CancelRegistration {
 public:
  CancelRegistration(std::shared_ptr<CancelRegistry> registry, std::string run_id);
  ~CancelRegistration();
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

  const CancelFlag& flag() const { return flag_; }
  bool registered() const { return registry_ != nullptr; }

 private:
  std::shared_ptr<CancelRegistry> registry_;  // null when the run has no id
  std::string run_id_;
  CancelFlag flag_;
};

}  // namespace velmora::app
