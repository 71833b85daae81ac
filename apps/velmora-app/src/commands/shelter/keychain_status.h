#pragma once
// `is_keychain_authorized`: whether the store has been opened on this machine
// before (its marker file exists). Opens neither the keychain nor the database.

#include "lib/router.h"

namespace velmora::app::commands::shelter {

bool is_keychain_authorized();

void register_keychain_status(Router& router);

}  // namespace velmora::app::commands::shelter
