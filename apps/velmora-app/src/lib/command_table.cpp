// Every command of the application, installed into the router at start-up.
// Each module registers its own commands; add a module's line here.
#include "commands/devtools/shell_commands.h"
#include "commands/shelter/keychain_status.h"
#include "commands/shelter/shelter_commands.h"
#include "lib/router.h"

namespace velmora::app {

void install_commands(Router& router) {
  commands::devtools::register_commands(router);
  commands::shelter::register_keychain_status(router);
  commands::shelter::register_shelter_commands(router);
}

}  // namespace velmora::app
