/*
 * Registers three small shell commands and holds the work behind them. The manifest is put
 * together afresh on each request from the embedded build text, while the drag icon is written to
 * disk from bytes linked into the program, and its path is then served from memory. open_devtools
 * goes through the app handle and passes its error text on.
 */
#include "commands/devtools/shell_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/paths.h"
#include "lib/build_info.h"
#include "common/utf8.h"

extern const unsigned char velmora_drag_icon_png[];
extern const std::size_t velmora_drag_icon_png_size;

namespace velmora::app::commands::devtools {

namespace {
constexpr std::string_view kTarget = "velmora_lib::commands::devtools";

common::Json fallback_build_info() {
  return common::Json{{"app", "velmora-app"},   {"tag", "dev"},       {"commit", "unknown"},
                      {"commitShort", "dev"},   {"builtAt", "unknown"}, {"builtBy", "local"},
                      {"environment", "dev"}};
}


void write_icon_once(const std::filesystem::path& path) {
  // O_EXCL|O_NOFOLLOW: an existing file (or a planted link) is left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const unsigned char* data = velmora_drag_icon_png;
  size_t left = velmora_drag_icon_png_size;
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take only part: with 1000 bytes left and 600 taken, the next round starts 600
    // bytes on with 400 left.
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) ::unlink(path.c_str());  // never leave a half-written icon behind
}
}  // namespace

common::Json app_manifest(std::string_view version, std::string_view embedded_manifest) {
  // The false turns off parse exceptions; bad text comes back as a discarded value, which the next
  // line tests.
  common::Json build = common::Json::parse(embedded_manifest, nullptr, false);
  if (build.is_discarded()) build = fallback_build_info();
  return common::Json{{"manifest", {{"version", version}}}, {"buildInfo", std::move(build)}};
}

const std::string& DragIcon::path() {
  // Callers racing on the first request wait here until path_ is set; it does not change
  // afterwards, so the returned reference can be read without a lock.
  std::call_once(once_, [this] {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    auto p = folder_ / kDragIconName;
    write_icon_once(p);
    path_ = common::lossy_utf8(p.string());
  });
  return path_;
}

void register_commands(Router& router) {
  router.add("get_app_manifest", Run::Sync, {}, [](Context&) -> Reply {
    return app_manifest(app_version(), embedded_build_manifest());
  });

  router.add("get_drag_icon_path", Run::Sync, {}, [](Context&) -> Reply {
    static DragIcon icon(common::paths::runtime_dir());
    return common::Json(icon.path());
  });

  router.add("open_devtools", Run::Sync, {}, [](Context& ctx) -> Reply {
    common::log::info(kTarget, "open_devtools called");
    if (!ctx.app) return std::unexpected(std::string("Main window not found"));
    auto opened = ctx.app->open_devtools("main");
    if (!opened) return std::unexpected(opened.error().message);
    common::log::info(kTarget, "DevTools opened");
    return common::Json(nullptr);
  });
}

}  // namespace velmora::app::commands::devtools
