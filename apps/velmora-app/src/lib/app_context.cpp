/*
 * Builds the AppContext value for the desktop shell and parses the version text that goes into it.
 * generate_context turns app_version() into a SemVer, fills the config, then resolves the window's
 * grant against the built-in permission modules; a failure in the version or the grant ends the
 * process through stop(). generate_context_on_thread runs the same assembly on a larger stack and
 * hands the result back by value. The context holds plain pointers to the icon and the asset
 * table, so it owns neither.
 */
#include "lib/app_context.h"

#include <pthread.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "lib/build_info.h"
#include "lib/stop.h"
#include "lib/window_icon.h"

namespace velmora::app {

namespace {

// The error texts of generate_context_on_thread spell this size out as "8MiB"; change them
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Reads one version number strictly: "0" passes, but "", "01", "+1" and "1x" do not. A value
// beyond 64 bits fails through ec instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  // Refuses empty identifiers between dots, so "rc.1" passes while ".rc", "rc." and "rc..1" fail.
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

}  // namespace

std::string SemVer::text() const {
  std::string t = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) t += "-" + pre;
  if (!build.empty()) t += "+" + build;
  return t;
}

common::Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return common::fail(fmt::format("invalid version: {}", text)); };
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may itself hold a "-": "1.2.3+a-b" has build "a-b"
  // and no pre-release. Searching for "-" first would split it in the wrong place.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers(v.build)) return bad();
  }
  // Only the first "-" separates, so "1.2.3-rc-1" gives the pre-release "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers(v.pre)) return bad();
  }
  auto d1 = core.find('.');
  // A missing first dot is passed on as npos, so the one check below covers both dots and npos + 1
  // is never used as a start.
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  auto a = number(core.substr(0, d1)), b = number(core.substr(d1 + 1, d2 - d1 - 1)), c = number(core.substr(d2 + 1));
  if (!a || !b || !c) return bad();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

const std::vector<std::string>& main_window_grant() {
  static const std::vector<std::string> grant = {
      "core:default",      "core:window:allow-create", "core:webview:allow-create-webview-window",
      "deep-link:default", "dialog:default",           "drag:default",
      "opener:default",    "process:default",          "shell:default",
      "updater:default"};
  return grant;
}

std::string_view content_security_policy() {
  // Kinds of resource not named here fall back to default-src 'self'. A new source, such as
  // another scheme for images, has to be added to its own directive.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: velmora-asset:; media-src 'self' blob: velmora-asset:; "
         "font-src 'self' data:; connect-src 'self' velmora-asset:; object-src 'none'; base-uri 'self'; "
         "frame-ancestors 'none'";
}

AppContext generate_context(const platform::shell::AssetTable& assets) {
  AppContext ctx;
  auto version = parse_semver(app_version());
  if (!version) stop(version.error().message);  // fixed at build time: cannot happen
  ctx.package.version = *version;

  ctx.config.windows.push_back(WindowConfig{});
  ctx.config.content_security_policy = std::string(content_security_policy());
  ctx.config.asset_scope = {"$DOCUMENT/Velmora/**", "$HOME/Documents/Velmora/**", "**/*.wav", "**/*.mp3"};
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  ctx.config.plugins["deep-link"] = common::Json{{"desktop", {{"schemes", {"velmora"}}}}};
  // No release address and no verification key are built in: the updater
  // reads both from its settings (VELMORA_UPDATE_ENDPOINT, VELMORA_UPDATER_PUBKEY).
  ctx.config.plugins["updater"] = common::Json{{"endpoints", common::Json::array()}, {"pubkey", ""}};

  ctx.default_window_icon = &window_icon_rgba();
  ctx.assets = &assets;
  ctx.permissions = platform::shell::builtin_modules();
  // The label must equal WindowConfig's default label, "main", since the grant is resolved for
  // that window by name.
  auto authority = platform::shell::resolve_authority(ctx.permissions, main_window_grant(), "main");
  if (!authority) stop(authority.error().message);  // fixed at build time: cannot happen
  ctx.authority = std::move(*authority);
  return ctx;
}

common::Result<AppContext> generate_context_on_thread(const platform::shell::AssetTable& assets) {
  // Lives on this function's stack and is shared with the new thread by pointer; that holds only
  // because the join below comes before the return.
  struct Job {
    const platform::shell::AssetTable* assets;
    std::optional<AppContext> result;
  } job{&assets, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so rc is what reaches
  // strerror. If the size is refused, no thread is started and the same error path is taken.
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          j->result = generate_context(*j->assets);
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return common::fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  rc = pthread_join(thread, nullptr);
  if (rc != 0 || !job.result) {
    return common::fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  return std::move(*job.result);
}

}  // namespace velmora::app
