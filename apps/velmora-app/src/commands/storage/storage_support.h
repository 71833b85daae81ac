#pragma once
// What the storage commands share: their log target, the error texts of the
// system and of failed blocking work.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "common/os_error.h"
#include "lib/router.h"

namespace velmora::app::commands::storage {

inline constexpr std::string_view kTarget = "velmora_lib::commands::storage";

// Runs a command body that works on files, the database or devices; a body
// that throws answers `prefix` and the failure's description ("Task failed: {}").
template <class F>
Reply guarded(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(prefix) + "unknown failure");
  }
}

// "{prefix}{error text}" as a failed reply.
inline Reply failed(std::string_view prefix, const common::Error& error) {
  return std::unexpected(std::string(prefix) + error.message);
}

}  // namespace velmora::app::commands::storage
