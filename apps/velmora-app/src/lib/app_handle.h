#pragma once
// The application handle as commands see it: events to the window and the few
// window operations the shell commands need. The desktop shell implements it
// with the real window; the headless `velmora-invoke` writes events to stdout.

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmora::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the window(s); failures are
  // ignored by callers, so the handle swallows them.
  virtual void emit(std::string_view event, const common::Json& payload) = 0;

  // Opens the web inspector of the web view labelled `label`.
  // Fails with "Main window not found" when there is no such web view.
  virtual common::Result<void> open_devtools(std::string_view label) = 0;
};

}  // namespace velmora::app
