#include "commands/shelter/keychain_status.h"

#include <sys/stat.h>

#include "ovri/redarudivez/sqlite/store_paths.h"

namespace velmora::app::commands::shelter {

bool is_keychain_authorized() {
  struct stat st {};
  // stat follows links: a dangling link counts as absent.
  return ::stat(ovri::redarudivez::sqlite::shelter_marker_path().c_str(), &st) == 0;
}

void register_keychain_status(Router& router) {
  router.add("is_keychain_authorized", Run::Sync, {},
             [](Context&) -> Reply { return common::Json(is_keychain_authorized()); });
}

}  // namespace velmora::app::commands::shelter
