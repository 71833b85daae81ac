/*
 * Registers the storage and media commands on one router by calling the register function of each
 * command group in turn; it holds no state itself.
 */
#include "commands/storage/storage_commands.h"

#include "commands/storage/drive_commands.h"
#include "commands/storage/drive_detail.h"
#include "commands/storage/drive_probe.h"
#include "commands/storage/media_commands.h"

namespace velmora::app::commands::storage {

void register_storage_commands(Router& router) {
  register_drive_commands(router);
  register_probe_command(router);
  register_detail_command(router);
  register_media_commands(router);
}

}  // namespace velmora::app::commands::storage
