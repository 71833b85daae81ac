#pragma once
// How long file-system calls into a drive's folder may take before the drive
// counts as not answering (a dead network or FUSE mount never answers).
// The setting "storage.drive_deadline_secs" of the store holds it in seconds
// ("3", "0.5"); unset, unreadable or out of range (0.05 to 600) gives 3 s.

#include <chrono>
#include <string>
#include <string_view>

#include "ovri/redarudivez/sqlite/pool_fwd.h"

namespace velmora::fs::store {

inline constexpr std::string_view kDriveDeadlineSetting = "storage.drive_deadline_secs";
inline constexpr std::chrono::milliseconds kDefaultDriveDeadline{3000};

// The setting, or the default when `pool` is null (store not open yet).
std::chrono::milliseconds drive_deadline(ovri::redarudivez::sqlite::Pool* pool);

// "Drive path did not respond within {} s", the seconds as short as they go ("3", "0.5").
std::string drive_not_responding(std::chrono::milliseconds deadline);

}  // namespace velmora::fs::store
