#pragma once
// The account commands: exchange_auth_code, get_me, refresh_auth, sign_out,
// is_authenticated. Tokens never reach a reply or a log line.

#include <string>

#include "lib/router.h"

namespace velmora::app::commands::auth {

Reply exchange_auth_code(AppState& state, const std::string& code);
Reply get_me(AppState& state);
Reply refresh_auth(AppState& state);
Reply sign_out(AppState& state);
Reply is_authenticated(AppState& state);

void register_auth_commands(Router& router);

}  // namespace velmora::app::commands::auth
