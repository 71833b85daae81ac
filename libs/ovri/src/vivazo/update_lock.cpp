/*
 * Decides whether a stored API lock still applies to the running version. The lock is a flag plus
 * the version that lifts it, both kept as settings. Reaching that version, or having none
 * recorded, clears the lock as part of the check.
 */
#include "ovri/vivazo/update_lock.h"

#include "common/log.h"
#include "ovri/vivazo/settings.h"
#include "ovri/vivazo/version.h"

namespace ovri::vivazo {

namespace {

constexpr std::string_view kTarget = "ovri::butler::releases";

// Each write is its own transaction, so the flag goes first: if the second write fails, the lock
// is already off and the leftover version is not read.
common::Result<void> clear_lock(redarudivez::sqlite::Pool& pool) {
  if (auto r = set_setting(pool, kApiLockedKey, "false"); !r) return r;
  return set_setting(pool, kApiLockedSinceKey, "");
}

}  // namespace

common::Result<bool> check_update_lock(redarudivez::sqlite::Pool& pool, std::string_view current_version) {
  auto locked = get_setting(pool, kApiLockedKey);
  if (!locked) return common::fail(locked.error());
  // Only the exact text "true" locks. A missing setting or any other text means unlocked.
  if (!*locked || **locked != "true") return false;

  // Despite its name, this setting holds a version, not a time.
  auto since = get_setting(pool, kApiLockedSinceKey);
  if (!since) return common::fail(since.error());
  if (!*since || (*since)->empty()) {
    common::log::info(kTarget, "Update lock has no version recorded — clearing");
    if (auto r = clear_lock(pool); !r) return common::fail(r.error());
    return false;
  }
  const std::string& required_text = **since;

  // A version that cannot be parsed gives an error, not a yes or no, and the stored lock stays as
  // it was.
  auto current = parse_version(current_version);
  if (!current) {
    return common::fail("Invalid current version '" + std::string(current_version) + "': " + current.error().message);
  }
  auto required = parse_version(required_text);
  if (!required) {
    return common::fail("Invalid required version '" + required_text + "': " + required.error().message);
  }

  // An equal version is enough: with 2.1.0 required, running 2.1.0 releases the lock.
  if (compare(*current, *required) >= 0) {
    common::log::info(kTarget, "App version satisfies update requirement — releasing API lock",
                      {common::log::field("current", current_version), common::log::field("required", required_text)});
    if (auto r = clear_lock(pool); !r) return common::fail(r.error());
    return false;
  }
  common::log::warn(kTarget, "API locked — update required",
                    {common::log::field("current", current_version), common::log::field("required", required_text)});
  return true;
}

}  // namespace ovri::vivazo
