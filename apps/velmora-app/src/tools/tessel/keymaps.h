#pragma once
// The tensor-name keymaps of the two Tessel networks: model files store their
// tensors under "p{n}", and entry n of the network's keymap is the real name.
// They ship scrambled inside the program (keymaps/*.keymap, scrambled at
// build time) and are restored on use.

#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::app::tools::tessel {

// 319 names for Tessel Lite, 1939 for Tessel Core (depth 12), in the order of
// the shipped files. Fails only on a damaged build ("Tessel keymap is damaged
// in this build").
common::Result<std::vector<std::string>> tessel_lite_keymap();
common::Result<std::vector<std::string>> tessel_core_keymap();

}  // namespace velmora::app::tools::tessel
