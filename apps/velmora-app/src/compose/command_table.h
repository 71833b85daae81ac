#pragma once
// Every command of the application, installed into the router at start-up.
// Each module registers its own commands; add a module's line in
// command_table.cpp.

#include "lib/router.h"

namespace velmora::app::compose {

// Installs every command of the application into the router.
void install_commands(Router& router);

}  // namespace velmora::app::compose
