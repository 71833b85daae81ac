/*
 * Fills the router with the application's commands. install_commands calls the registration
 * function of each command group once, on the same router, and keeps nothing itself. A new group
 * needs both its include and a call here, or this table will not offer its commands.
 */
#include "compose/command_table.h"

#include "commands/api/api_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/devtools/purge_model_cache.h"
#include "commands/devtools/service_addresses.h"
#include "commands/devtools/shell_commands.h"
#include "commands/player/player_commands.h"
#include "commands/shelter/keychain_status.h"
#include "commands/shelter/shelter_commands.h"
#include "commands/storage/storage_commands.h"
#include "commands/tool_commands/separation_commands.h"
#include "commands/tool_commands/split_commands.h"
#include "commands/tool_commands/transfer_commands.h"
#include "commands/warmup/download_progress.h"
#include "commands/warmup/warmup_commands.h"

namespace velmora::app::compose {

void install_commands(Router& router) {
  // The devtools commands come in three separate calls, this one and those for the purge and the
  // service addresses further down; removing one leaves the other two in place.
  commands::devtools::register_commands(router);
  commands::auth::register_auth_commands(router);
  commands::api::register_api_commands(router);
  // The warm-up and the download listing are registered apart, although both belong to the warmup
  // namespace.
  commands::warmup::register_warmup_commands(router);
  commands::warmup::register_download_commands(router);
  commands::devtools::register_purge_command(router);
  commands::shelter::register_keychain_status(router);
  commands::shelter::register_shelter_commands(router);
  commands::devtools::register_service_addresses(router);
  commands::tool_commands::register_separation_commands(router);
  commands::storage::register_storage_commands(router);
  commands::player::register_player_commands(router);
  commands::tool_commands::register_split_commands(router);
  commands::tool_commands::register_transfer_commands(router);
}

}  // namespace velmora::app::compose
