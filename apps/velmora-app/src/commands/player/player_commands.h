#pragma once
// The player commands: player_load_tracks, player_play, player_pause,
// player_seek, player_status, player_set_mute, player_set_solo,
// player_set_volume, player_set_master_volume, player_stop.

#include "lib/router.h"

namespace velmora::app::commands::player {

void register_player_commands(Router& router);

}  // namespace velmora::app::commands::player
