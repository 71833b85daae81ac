#pragma once
// The generated application context: everything the desktop shell needs
// before the first window opens, fixed at build time and assembled from
// constants (identity, the window, the security settings, the plug-in
// settings, the default window icon, the interface assets and the
// permission tables).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asset_table.h"
#include "platform/shell/permissions.h"

namespace velmora::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without the "-"
  std::string build;  // build metadata, without the "+"
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

// "major.minor.patch[-pre][+build]"; fails with "invalid version: {text}".
common::Result<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
  std::string name = "Velmora";
  SemVer version;
  std::string description = "Velmora Desktop App";
  std::string package_name = "velmora-app";
  std::string authors = "Tarnic <support@tarnic.com>";
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Velmora";
  int width = 1440;  // logical pixels
  int height = 900;
  int min_width = 800;
  int min_height = 600;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true, decorations = true;
  bool transparent = false, always_on_top = false;
  bool drag_drop = true;
  bool devtools = false;
};

struct AppConfig {
  std::string product_name = "Velmora";
  std::string identifier = "com.tarnic.velmora";
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  std::vector<std::string> asset_scope;
  std::vector<std::string> bundle_icons;
  common::Json plugins = common::Json::object();  // plug-in name -> settings
};

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  const std::array<std::uint8_t, 32 * 32 * 4>* default_window_icon = nullptr;  // RGBA rows
  const platform::shell::AssetTable* assets = nullptr;
  std::vector<platform::shell::ModulePermissions> permissions;
  platform::shell::CommandAuthority authority;
};

// The permission identifiers granted to the window "main".
const std::vector<std::string>& main_window_grant();

// The policy sent with every page of the interface.
std::string_view content_security_policy();

// Assembles the context from constants; `assets` must outlive it.
AppContext generate_context(const platform::shell::AssetTable& assets);

// Runs generate_context on a thread of its own with an 8 MiB stack and waits
// for it. Fails with "unable to create thread with 8MiB stack: {cause}".
common::Result<AppContext> generate_context_on_thread(const platform::shell::AssetTable& assets);

}  // namespace velmora::app
