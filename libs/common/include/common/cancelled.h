#pragma once
// The error kind of work that was stopped on purpose (a cancel flag, the user's
// cancel command): callers treat it as a clean stop, never as a fault, and
// branch on the kind, not on the display text.

#include <string_view>

#include "common/result.h"

namespace common {

inline constexpr std::string_view kCancelled = "cancelled";

inline bool is_cancelled(const Error& error) { return error.kind == kCancelled; }

}  // namespace common
