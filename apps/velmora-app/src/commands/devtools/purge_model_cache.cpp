/*
 * Empties the model cache one folder at a time: for each directory directly under the cache it
 * first adds up the direct entries, then removes the whole tree. Loose files beside the folders
 * stay, and so does the cache directory itself. The command handler passes in the app state's
 * models_dir, and the totals end up in both the log and the reply.
 */
#include "commands/devtools/purge_model_cache.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <cstdint>

#include <system_error>

#include "common/log.h"

namespace velmora::app::commands::devtools {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::devtools";

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}
}  // namespace

Reply purge_model_cache(const fs::path& cache_dir) {
  common::log::info(kTarget, "purging model cache", {common::log::field("path", cache_dir)});
  std::error_code ec;
  if (!fs::exists(fs::status(cache_dir, ec)) || ec) return Json("Cache directory does not exist — nothing to purge.");
  fs::directory_iterator entries(cache_dir, ec);
  if (ec) return std::unexpected("Failed to read cache dir: " + os_error_text(ec));

  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path model_dir = it->path();
    // Kept apart from ec, so trouble in one folder does not end the walk over the others.
    std::error_code e;
    if (!fs::is_directory(model_dir, e)) continue;  // follows links
    fs::directory_iterator inner(model_dir, e);
    // A folder that cannot be listed adds nothing to the totals, yet its removal is still tried.
    if (!e) {
      for (auto f = inner; f != fs::directory_iterator(); f.increment(e)) {
        if (e) break;
        // One metadata call (links followed) gives both the count and the
        // size, so an entry that vanishes meanwhile is skipped whole.
        struct stat raw {};
        if (::stat(f->path().c_str(), &raw) != 0) continue;
        ++files;
        bytes += static_cast<std::uint64_t>(raw.st_size);
      }
    }
    // remove_all removes links as links and does not follow them.
    fs::remove_all(model_dir, e);
  }
  // Files of 1048576 and 524288 bytes make 1572864 bytes, shown as "Purged 2 files (1.5 MB)".
  const double mb = static_cast<double>(bytes) / 1024.0 / 1024.0;
  std::string text = fmt::format("Purged {} files ({:.1f} MB)", files, mb);
  common::log::info(kTarget, text);
  return Json(text);
}

void register_purge_command(Router& router) {
  router.add("purge_model_cache", Run::Blocking, {},
             [](Context& ctx) { return purge_model_cache(ctx.state.app_state->models_dir); });
}

}  // namespace velmora::app::commands::devtools
