#pragma once
// The storage drive and media library commands: register_velstore,
// list_velstores, probe_velstores, remove_velstore, set_default_velstore,
// set_drive_purpose, get_drive_purposes, get_drive_detail,
// extract_audio_metadata, list_stems_runs, list_directory.
// Their replies are described in docs/storage-commands.md.

#include "lib/router.h"

namespace velmora::app::commands::storage {

void register_storage_commands(Router& router);

}  // namespace velmora::app::commands::storage
