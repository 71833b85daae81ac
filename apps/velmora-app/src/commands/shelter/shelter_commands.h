#pragma once
// The store's life cycle and settings commands: init_shelter,
// get_shelter_status, get_setting, set_setting, check_update_lock.

#include "common/json.h"
#include "lib/router.h"
#include "platform/keychain/keychain.h"

namespace velmora::app::commands::shelter {

// Which store an opening uses: the application's database, whose key the
// keychain keeps across starts, or, for a key that dies with the process (the
// memory keychain), a throw-away store of this process
// (ovri/redarudivez/sqlite/throwaway_store.h) and no marker file, so that the
// application's database and the marker stay as they were for later starts.
enum class KeyLife { Lasting, ThisProcess };

// Opens the store once per process: key from the keychain, pool, system
// tables, migrations of "auth" then "velmora", the pool into AppState, the
// token source, the drives, the marker file (Lasting keys only). Each opening
// first removes the throw-away stores of ended processes. Openings are
// serialised, so overlapping calls never create two keys or two default
// drives. Replies {"ready":true}; failures are the command's error texts.
Reply open_shelter(Managed& state, platform::Keychain& keychain, KeyLife key_life = KeyLife::Lasting);

// The keychain the application uses (VELMORA_KEYCHAIN), refusing a file
// keychain inside the store folder, with a warning in the log for the file
// and the memory keychains. Errors are Keychain StorageErrors.
common::Result<std::shared_ptr<platform::Keychain>> application_keychain();

void register_shelter_commands(Router& router);

}  // namespace velmora::app::commands::shelter
