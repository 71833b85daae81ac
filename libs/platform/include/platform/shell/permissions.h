#pragma once
// Which commands of the shell's modules and plug-ins a window may call: the
// permission lists of every module (allow/deny rules and groups), the
// resolved authority (command key -> grants) and the check made on every call.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace platform::shell {

struct PermissionRule {
  std::string id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<common::Json> scope_allow;  // allowed scope values (rules without commands)
};

struct PermissionGroup {
  std::string id;
  std::string description;
  // A rule of the same module by its bare id ("allow-version"), or another
  // module's group as "<module>:<group>" ("core:path:default").
  std::vector<std::string> members;
};

struct ModulePermissions {
  std::string module;  // "core", "core:app", ..., "deep-link", "dialog", ...
  PermissionGroup default_group;
  std::map<std::string, PermissionRule> rules;  // ordered by id
};

struct CommandGrant {
  bool local_origin_only = true;      // only pages we serve ourselves
  std::vector<std::string> windows;   // glob patterns over the window label
  std::vector<std::string> webviews;  // glob patterns over the web view label
};

struct ModuleScope {
  std::vector<common::Json> allow;
  std::vector<common::Json> deny;
};

struct CommandAuthority {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, ModuleScope> module_scopes;  // by module name ("opener")
};

// The shell's built-in modules and plug-ins with their rules and default groups.
const std::vector<ModulePermissions>& builtin_modules();

// "plugin:" + module name + "|" + command; "core:window" has the name "window".
std::string command_key(std::string_view module_id, std::string_view command);

// Resolves permission identifiers granted to the windows matching
// `window_pattern`: "<module>:default" (a group, expanded recursively) or
// "<module>:<rule>" ("core:window:allow-create").
common::Result<CommandAuthority> resolve_authority(const std::vector<ModulePermissions>& modules,
                                                   const std::vector<std::string>& permissions,
                                                   std::string_view window_pattern);

// "Command {key} not allowed by ACL"
std::string not_allowed_by_acl(std::string_view key);

struct CallOrigin {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;  // the calling page is one the program serves itself
};

// The check of one module command: succeeds with nothing, or fails with
// not_allowed_by_acl(key).
common::Result<void> check_command(const CommandAuthority& authority, std::string_view key, const CallOrigin& origin);

// Whether the opener may open `url` under its module scope ({"url": glob}).
bool opener_allows(const CommandAuthority& authority, std::string_view url);

}  // namespace platform::shell
