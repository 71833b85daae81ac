/*
 * Decides which plugin commands a window may call and which URLs the opener may open. A table of
 * modules is expanded once into allow and deny rules plus a default group for each module.
 * resolve_authority turns a list of permission identifiers into a CommandAuthority, following
 * groups down to single rules and filing grants under command keys. check_command and
 * opener_allows then consult that result alone, so the identifiers must be resolved before any
 * check. The key format from command_key is the link between both halves: grants are stored and
 * looked up by the same string.
 */
#include "platform/shell/permissions.h"

#include <fmt/format.h>

#include <set>

#include "platform/shell/asset_scope.h"

namespace platform::shell {

namespace {

// Compact source form of a module, which make_module expands. A name in commands creates rules but
// grants nothing by itself; it takes effect by default only if default_group also lists its rule.
struct ModuleDef {
  const char* module;
  std::vector<std::string> commands;       // one allow-/deny- rule pair each
  std::vector<std::string> default_group;  // members in order (bare rule ids or groups)
};

// Rule ids use dashes where commands use underscores: "allow-" with "set_title" gives
// "allow-set-title". The rule itself keeps the underscore form, which is what the command key is
// built from.
std::string rule_name(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

// Gives bare ids without a module prefix, which the resolver looks up in the module that owns the
// group.
std::vector<std::string> allow_ids(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(rule_name("allow-", c));
  return out;
}

// Each command yields two independent rules, one that fills the allow list and one that fills the
// deny list. For "close" these are "allow-close" and "deny-close". Group members are copied
// unchecked; an id that matches no rule surfaces as an error when the group is resolved.
ModulePermissions make_module(const ModuleDef& module_def) {
  ModulePermissions m;
  m.module = module_def.module;
  m.default_group.id = "default";
  m.default_group.members = module_def.default_group;
  for (const auto& c : module_def.commands) {
    PermissionRule allow{rule_name("allow-", c), {c}, {}, {}};
    PermissionRule deny{rule_name("deny-", c), {}, {c}, {}};
    // The key is copied from the id before the rule is moved into the map entry, since a pair
    // builds its first member first.
    m.rules.emplace(allow.id, std::move(allow));
    m.rules.emplace(deny.id, std::move(deny));
  }
  return m;
}

// Works in two passes. The table first goes through make_module, then the dialog and opener
// modules get rules that do not follow the one-command, one-pair pattern. Their default groups
// already name those extra rules, so resolving "dialog:default" or "opener:default" would fail
// without the second pass.
std::vector<ModulePermissions> build_modules() {
  // The default group in the table below names 7 of these 14 commands. The others, such as
  // app_hide, need their own permission, here "core:app:allow-app-hide".
  const std::vector<std::string> app = {"app_hide",
                                        "app_show",
                                        "bundle_type",
                                        "default_window_icon",
                                        "fetch_data_store_identifiers",
                                        "identifier",
                                        "name",
                                        "register_listener",
                                        "remove_data_store",
                                        "remove_listener",
                                        "set_app_theme",
                                        "set_dock_visibility",
                                        "shell_version",
                                        "version"};
  // This list serves as both the commands and the default group of core:menu, so a name added here
  // is also granted by default. The tray list works the same way.
  const std::vector<std::string> menu = {"new",
                                         "append",
                                         "prepend",
                                         "insert",
                                         "remove",
                                         "remove_at",
                                         "items",
                                         "get",
                                         "popup",
                                         "create_default",
                                         "set_as_app_menu",
                                         "set_as_window_menu",
                                         "text",
                                         "set_text",
                                         "is_enabled",
                                         "set_enabled",
                                         "set_accelerator",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_as_help_menu_for_nsapp",
                                         "is_checked",
                                         "set_checked",
                                         "set_icon"};
  const std::vector<std::string> tray = {"new",
                                         "get_by_id",
                                         "remove_by_id",
                                         "set_icon",
                                         "set_menu",
                                         "set_tooltip",
                                         "set_title",
                                         "set_visible",
                                         "set_temp_dir_path",
                                         "set_icon_as_template",
                                         "set_show_menu_on_left_click"};
  // Adding a name here creates its rules without granting it; the default group in the table picks
  // four of these explicitly.
  const std::vector<std::string> webview = {"clear_all_browsing_data",
                                            "create_webview",
                                            "create_webview_window",
                                            "get_all_webviews",
                                            "internal_toggle_devtools",
                                            "print",
                                            "reparent",
                                            "set_webview_auto_resize",
                                            "set_webview_background_color",
                                            "set_webview_focus",
                                            "set_webview_position",
                                            "set_webview_size",
                                            "set_webview_zoom",
                                            "webview_close",
                                            "webview_hide",
                                            "webview_position",
                                            "webview_show",
                                            "webview_size"};
  // Everything in this list becomes part of core:window:default. Apart from
  // internal_toggle_maximize, the names are queries; commands that change a window belong in
  // window_other unless each page with the default group should have them.
  const std::vector<std::string> window_default = {"get_all_windows",    "scale_factor",
                                                   "inner_position",     "outer_position",
                                                   "inner_size",         "outer_size",
                                                   "is_fullscreen",      "is_minimized",
                                                   "is_maximized",       "is_focused",
                                                   "is_decorated",       "is_resizable",
                                                   "is_maximizable",     "is_minimizable",
                                                   "is_closable",        "is_visible",
                                                   "is_enabled",         "title",
                                                   "current_monitor",    "primary_monitor",
                                                   "monitor_from_point", "available_monitors",
                                                   "cursor_position",    "theme",
                                                   "is_always_on_top",   "internal_toggle_maximize"};
  // These get allow and deny rules but stay out of the default group, so closing or resizing a
  // window has to be permitted by name, as with "core:window:allow-close".
  const std::vector<std::string> window_other = {"center",
                                                 "close",
                                                 "create",
                                                 "destroy",
                                                 "hide",
                                                 "maximize",
                                                 "minimize",
                                                 "request_user_attention",
                                                 "set_always_on_bottom",
                                                 "set_always_on_top",
                                                 "set_background_color",
                                                 "set_badge_count",
                                                 "set_badge_label",
                                                 "set_closable",
                                                 "set_content_protected",
                                                 "set_cursor_grab",
                                                 "set_cursor_icon",
                                                 "set_cursor_position",
                                                 "set_cursor_visible",
                                                 "set_decorations",
                                                 "set_effects",
                                                 "set_enabled",
                                                 "set_focus",
                                                 "set_focusable",
                                                 "set_fullscreen",
                                                 "set_icon",
                                                 "set_ignore_cursor_events",
                                                 "set_max_size",
                                                 "set_maximizable",
                                                 "set_min_size",
                                                 "set_minimizable",
                                                 "set_overlay_icon",
                                                 "set_position",
                                                 "set_progress_bar",
                                                 "set_resizable",
                                                 "set_shadow",
                                                 "set_simple_fullscreen",
                                                 "set_size",
                                                 "set_size_constraints",
                                                 "set_skip_taskbar",
                                                 "set_theme",
                                                 "set_title",
                                                 "set_title_bar_style",
                                                 "set_visible_on_all_workspaces",
                                                 "show",
                                                 "start_dragging",
                                                 "start_resize_dragging",
                                                 "toggle_maximize",
                                                 "unmaximize",
                                                 "unminimize"};
  std::vector<std::string> window_all = window_default;
  window_all.insert(window_all.end(), window_other.begin(), window_other.end());

  // The "core" entry has no commands of its own; its default group names other modules' groups by
  // full identifier, so "core:default" pulls in nine of them. Members without a colon refer to
  // rules of the same module. "dialog" also starts without commands and gets its rules further
  // down.
  const std::vector<ModuleDef> module_defs = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app", app,
       allow_ids(
           {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"})},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, allow_ids({"listen", "unlisten", "emit", "emit_to"})},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       allow_ids({"new", "from_bytes", "from_path", "rgba", "size"})},
      {"core:menu", menu, allow_ids(menu)},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       allow_ids(
           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"})},
      {"core:resources", {"close"}, allow_ids({"close"})},
      {"core:tray", tray, allow_ids(tray)},
      {"core:webview", webview,
       allow_ids({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"})},
      {"core:window", window_all, allow_ids(window_default)},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, allow_ids({"get_current"})},
      {"dialog", {}, {"allow-message", "allow-save", "allow-open"}},
      {"drag", {"start_drag"}, allow_ids({"start_drag"})},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, allow_ids({"exit", "restart"})},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, allow_ids({"open"})},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       allow_ids({"check", "download", "install", "download_and_install"})},
  };

  std::vector<ModulePermissions> modules;
  for (const ModuleDef& module_def : module_defs) modules.push_back(make_module(module_def));

  // The loop takes a mutable reference because the rules are added to the modules already stored
  // in the vector.
  for (ModulePermissions& m : modules) {
    if (m.module == "dialog") {
      // ask, confirm and message all show a message dialog.
      for (const char* id : {"ask", "confirm", "message"}) {
        // All three ids map to the single command "message". Granting "dialog:allow-ask" therefore
        // permits the same call as "dialog:allow-message", and denying any one of them blocks all
        // three.
        m.rules.emplace(fmt::format("allow-{}", id), PermissionRule{fmt::format("allow-{}", id), {"message"}, {}, {}});
        m.rules.emplace(fmt::format("deny-{}", id), PermissionRule{fmt::format("deny-{}", id), {}, {"message"}, {}});
      }
      for (const char* c : {"open", "save"}) {
        m.rules.emplace(fmt::format("allow-{}", c), PermissionRule{fmt::format("allow-{}", c), {c}, {}, {}});
        m.rules.emplace(fmt::format("deny-{}", c), PermissionRule{fmt::format("deny-{}", c), {}, {c}, {}});
      }
    }
    if (m.module == "opener") {
      // This rule names no command and carries scope entries alone, which is what makes the
      // resolver file it under module_scopes. It says which URLs are acceptable; the right to call
      // open_url comes separately from "allow-open-url".
      PermissionRule urls{"allow-default-urls", {}, {}, {}};
      for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        urls.scope_allow.push_back(common::Json{{"url", u}});
      }
      m.rules.emplace(urls.id, std::move(urls));
    }
  }
  return modules;
}

// Drops the "core:" prefix, so "core:window" becomes "window" while "deep-link" stays as it is.
// Command keys and scope entries both use this short form, and opener_allows relies on it when it
// looks up "opener".
std::string module_name(std::string_view module_id) {
  if (module_id.starts_with("core:")) module_id.remove_prefix(5);
  return std::string(module_id);
}

// The pointer refers to an element of the given vector, so the vector must not change while it is
// in use. An unknown id gives nullptr.
const ModulePermissions* find_module(const std::vector<ModulePermissions>& modules, std::string_view id) {
  for (const auto& m : modules) {
    if (m.module == id) return &m;
  }
  return nullptr;
}

// Working state for one resolve_authority call. add takes full identifiers, add_in takes names
// within a known module, and the two call each other while groups unfold. Both write to out, and
// seen is shared across the whole call. modules is held by reference and must outlive the
// resolver.
struct Resolver {
  const std::vector<ModulePermissions>& modules;
  std::string window_pattern;
  CommandAuthority out;
  std::set<std::string> seen;

  common::Result<void> add(std::string_view identifier) {
    // "<module>:<name>": the name is what follows the last colon.
    auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos) return common::fail(fmt::format("Permission {} not found", identifier));
    std::string_view module_id = identifier.substr(0, colon);
    std::string_view name = identifier.substr(colon + 1);
    const ModulePermissions* m = find_module(modules, module_id);
    if (m == nullptr) return common::fail(fmt::format("Permission {} not found", identifier));
    return add_in(*m, name);
  }

  common::Result<void> add_in(const ModulePermissions& m, std::string_view name) {
    std::string full = m.module + ":" + std::string(name);
    // Recording the name before doing the work lets a group that leads back to itself end instead
    // of recursing for ever. It also means a rule reached twice, say directly and through a
    // default group, is granted once, and the repeat counts as success.
    if (!seen.insert(full).second) return {};
    if (name == m.default_group.id) {
      for (const std::string& member : m.default_group.members) {
        // A member with a colon is a full identifier and may point to another module; a bare one
        // stays in this module. The first failing member ends the whole group.
        auto r = member.find(':') == std::string::npos ? add_in(m, member) : add(member);
        if (!r) return r;
      }
      return {};
    }
    auto it = m.rules.find(std::string(name));
    if (it == m.rules.end()) return common::fail(fmt::format("Permission {} not found", full));
    const PermissionRule& rule = it->second;
    // The grant is tied to the window pattern of this call. Its webview list stays empty, which
    // check_command reads as no restriction on the webview.
    CommandGrant grant{true, {window_pattern}, {}};
    for (const auto& c : rule.allow) out.allowed[command_key(m.module, c)].push_back(grant);
    for (const auto& c : rule.deny) out.denied[command_key(m.module, c)].push_back(grant);
    // Scope entries are collected from rules that name no command. They are appended, so several
    // such rules for one module add up.
    if (rule.allow.empty() && rule.deny.empty() && !rule.scope_allow.empty()) {
      auto& scope = out.module_scopes[module_name(m.module)];
      scope.allow.insert(scope.allow.end(), rule.scope_allow.begin(), rule.scope_allow.end());
    }
    return {};
  }
};

// True if at least one pattern matches. An empty list matches nothing, so callers that want empty
// to mean unrestricted must test for that first.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers into it stay
// valid. Initialisation of a local static is thread-safe.
const std::vector<ModulePermissions>& builtin_modules() {
  static const std::vector<ModulePermissions> modules = build_modules();
  return modules;
}

// For example "core:window" and "set_title" give "plugin:window|set_title". Grants are stored
// under this exact string, so a key passed to check_command has to be spelled the same way.
std::string command_key(std::string_view module_id, std::string_view command) {
  return fmt::format("plugin:{}|{}", module_name(module_id), command);
}

// All permissions share one window pattern and one resolver, so duplicates across the list
// collapse. The first identifier that cannot be found fails the whole call, and no partial
// authority is returned.
common::Result<CommandAuthority> resolve_authority(const std::vector<ModulePermissions>& modules,
                                                   const std::vector<std::string>& permissions,
                                                   std::string_view window_pattern) {
  Resolver r{modules, std::string(window_pattern), {}, {}};
  for (const auto& p : permissions) {
    auto added = r.add(p);
    if (!added) return common::fail(added.error());
  }
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return.
  return std::move(r.out);
}

std::string not_allowed_by_acl(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

// Refuses unless a grant says otherwise. The order matters: a non-local origin is turned away
// before any lookup, then a matching deny wins over whatever is allowed, and only then are the
// allow grants tried. Each refusal gives the same message with the "acl" code.
common::Result<void> check_command(const CommandAuthority& authority, std::string_view key, const CallOrigin& origin) {
  const std::string k(key);
  auto refuse = [&] { return common::fail(not_allowed_by_acl(key), "acl"); };
  if (!origin.local) return refuse();
  if (auto d = authority.denied.find(k); d != authority.denied.end()) {
    // A deny is matched on the window label alone, so it holds for each webview in that window.
    for (const auto& g : d->second) {
      if (label_matches(g.windows, origin.window)) return refuse();
    }
  }
  auto it = authority.allowed.find(k);
  if (it == authority.allowed.end()) return refuse();
  // One grant has to match both window and webview; a window match from one grant cannot be
  // combined with a webview match from another.
  for (const auto& g : it->second) {
    if (!label_matches(g.windows, origin.window)) continue;
    if (!g.webviews.empty() && !label_matches(g.webviews, origin.webview)) continue;
    return {};
  }
  return refuse();
}

// Without a collected opener scope nothing may be opened. Deny entries are tested before allow
// entries, so a URL found in both is refused.
bool opener_allows(const CommandAuthority& authority, std::string_view url) {
  auto it = authority.module_scopes.find("opener");
  if (it == authority.module_scopes.end()) return false;
  auto matches = [&](const std::vector<common::Json>& values) {
    for (const auto& v : values) {
      // Entries without a text "url" are passed over, so they neither allow nor deny anything.
      if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
      const std::string pattern = v["url"].get<std::string>();
      // The URL pattern's "*" spans everything, slashes included.
      auto star = pattern.find('*');
      std::string_view prefix = std::string_view(pattern).substr(0, star);
      // Without a star the URL must equal the pattern. With one, something must follow the prefix:
      // "tel:*" accepts "tel:123" but not a bare "tel:". The comparison is case-sensitive.
      if (star == std::string::npos ? url == pattern : url.starts_with(prefix) && url.size() > prefix.size())
        return true;
    }
    return false;
  };
  if (matches(it->second.deny)) return false;
  return matches(it->second.allow);
}

}  // namespace platform::shell
