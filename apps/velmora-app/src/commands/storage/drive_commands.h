#pragma once
// The drive commands over the store and the in-memory drive list:
// register_velstore, remove_velstore, set_default_velstore, list_velstores,
// set_drive_purpose, get_drive_purposes. Each writes the database first and
// changes the list afterwards, under its write lock.
//
// Error texts (besides the store's "Secure storage not initialized. ..."):
//   "Cannot access path '{}': {}"        the chosen folder cannot be resolved
//   "Drive path did not respond within {} s"  its mount did not answer in time
//   "Path '{}' is not a directory"       it is a file
//   "Path '{}' is not valid UTF-8"       its resolved name cannot be stored as text
//   "Failed to create Masters directory: {}", "Failed to create Stems directory: {}"
//   "Failed to save drive: {}", "Failed to set default: {}", "Failed to remove drive: {}",
//   "Failed to promote default: {}", "Failed to set drive purpose: {}", "DB error: {}"
//   "DriveManager error: drive not found: {}", "DriveManager error: drive path already registered: {}"

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_record.h"
#include "lib/router.h"
#include "platform/disk/fs_watchdog.h"

namespace velmora::app::commands::storage {

// The argument `request` of register_velstore.
struct AddDriveRequest {
  std::string label;                       // stored unchanged
  std::string path;                        // the folder the user chose
  std::optional<std::string> speed_tier;   // "nvme", "ssd", "hdd"; anything else is unknown
  std::optional<std::uint64_t> max_bytes;  // byte limit
};

// The argument `request` of set_drive_purpose.
struct SetPurposeRequest {
  std::string purpose;  // "masters", "stems", or any other text
  std::string drive_id;
};

// Registers the chosen folder's "Velmora" folder (the folder itself when it
// already is one) and answers its DriveView; a folder registered before
// answers its stored drive, and nothing is written. Every look at the folder
// runs on `watchdog` under the store's drive deadline.
Reply register_velstore(Managed& state, const AddDriveRequest& request,
                        platform::disk::FsWatchdog& watchdog = platform::disk::FsWatchdog::shared());
// Removes the drive's row (its purposes and run index rows go with it) and
// the drive in memory; when the default went, the oldest remaining drive
// becomes the default in the database and in memory alike. Null.
Reply remove_velstore(Managed& state, const std::string& id);
// Makes the drive the only default, in one transaction; an id that has no
// row changes nothing. Null.
Reply set_default_velstore(Managed& state, const std::string& id);
// The drives in memory, in list order, as DriveViews.
Reply list_velstores(Managed& state);
// Assigns a purpose to a drive (replacing the purpose's earlier drive). Null.
Reply set_drive_purpose(Managed& state, const SetPurposeRequest& request);
// [{"purpose", "driveId"}], in the database's order.
Reply get_drive_purposes(Managed& state);

void register_drive_commands(Router& router);

}  // namespace velmora::app::commands::storage

template <>
struct common::json::RecordOf<velmora::app::commands::storage::AddDriveRequest> {
  using T = velmora::app::commands::storage::AddDriveRequest;
  static const Record<T>& get() {
    static const auto record = Record<T>("AddDriveRequest")
                                   .required("label", &T::label)
                                   .required("path", &T::path)
                                   .optional("speedTier", &T::speed_tier)
                                   .optional("maxBytes", &T::max_bytes);
    return record;
  }
};

template <>
struct common::json::RecordOf<velmora::app::commands::storage::SetPurposeRequest> {
  using T = velmora::app::commands::storage::SetPurposeRequest;
  static const Record<T>& get() {
    static const auto record =
        Record<T>("SetPurposeRequest").required("purpose", &T::purpose).required("driveId", &T::drive_id);
    return record;
  }
};
