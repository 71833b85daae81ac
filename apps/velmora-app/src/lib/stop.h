#pragma once
// The way out of start-up: the stop message on standard error, then the end
// of the process.

#include <string_view>

namespace velmora::app {

// Writes the stop message to standard error and ends the process at once.
[[noreturn]] void stop(std::string_view message);

}  // namespace velmora::app
