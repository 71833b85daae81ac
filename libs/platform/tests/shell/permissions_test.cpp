/*
 * Tests how permission names become an authority and how that authority answers questions.
 * resolve_authority combines the built-in module tables with the grants for one window;
 * check_command then decides on a command key and its origin, and opener_allows decides on an
 * address. Most tests share the authority that main_authority resolves from kMainGrant.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

// The counts expected below (104 allowed commands, 27 of them for the window module) follow from
// this list and the built-in tables, so a change to either needs new numbers.
const std::vector<std::string> kMainGrant = {
    "core:default",      "core:window:allow-create", "core:webview:allow-create-webview-window",
    "deep-link:default", "dialog:default",           "drag:default",
    "opener:default",    "process:default",          "shell:default",
    "updater:default"};

// Uses EXPECT because ASSERT works only in functions that return void. On failure it hands back an
// empty authority, so the calling test goes on without reading an absent value.
CommandAuthority main_authority() {
  auto a = resolve_authority(builtin_modules(), kMainGrant, "main");
  EXPECT_TRUE(a) << a.error().message;
  return a.value_or(CommandAuthority{});
}

TEST(Permissions, ModuleTables) {
  // Adds up the rules of all modules; the fixed totals make an entry lost from or added to the
  // tables visible.
  size_t rules = 0;
  for (const auto& m : builtin_modules()) rules += m.rules.size();
  EXPECT_EQ(builtin_modules().size(), 17u);
  EXPECT_EQ(rules, 367u);

  const auto& modules = builtin_modules();
  auto tray = std::find_if(modules.begin(), modules.end(), [](const auto& m) { return m.module == "core:tray"; });
  ASSERT_NE(tray, modules.end());
  EXPECT_TRUE(tray->rules.contains("allow-set-show-menu-on-left-click"));
  EXPECT_TRUE(tray->rules.contains("deny-set-show-menu-on-left-click"));
}

TEST(Permissions, ResolvedAuthorityOfMain) {
  CommandAuthority a = main_authority();
  EXPECT_EQ(a.allowed.size(), 104u);
  EXPECT_TRUE(a.denied.empty());
  for (const auto& [key, grants] : a.allowed) {
    SCOPED_TRACE(key);
    // Stops before grants[0] is read from a list that could be empty.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_TRUE(grants[0].local_origin_only);
  }
  // Of all the granted modules, only the opener brings a scope of its own.
  ASSERT_EQ(a.module_scopes.size(), 1u);
  const auto& urls = a.module_scopes.at("opener").allow;
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], common::Json({{"url", "mailto:*"}}));
  EXPECT_EQ(urls[3], common::Json({{"url", "https://*"}}));
  size_t per_module_window = 0;
  // Adds a bool, so each key with the prefix counts as one. The bar ends the module name and keeps
  // longer names out.
  for (const auto& [key, grants] : a.allowed) per_module_window += key.starts_with("plugin:window|");
  EXPECT_EQ(per_module_window, 27u);
}

TEST(Permissions, Check) {
  struct Row {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // A command that is known but not granted and one that does not exist get the same refusal. The
  // last two rows take the granted "plugin:app|version" and change only the window or the local
  // flag, so each condition is shown to refuse by itself.
  const Row rows[] = {
      {"plugin:window|create", "main", true, true},
      {"plugin:webview|create_webview_window", "main", true, true},
      {"plugin:opener|reveal_item_in_dir", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:drag|start_drag", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:core|nothing", "main", true, false},
      {"plugin:app|version", "settings", true, false},
      {"plugin:app|version", "main", false, false},
  };
  CommandAuthority a = main_authority();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " from " + row.window);
    auto r = check_command(a, row.key, CallOrigin{.window = row.window, .webview = row.window, .local = row.local});
    EXPECT_EQ(r.has_value(), row.allowed);
    if (!row.allowed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, std::string("Command ") + row.key + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OpenerScopeAndBadGrants) {
  CommandAuthority a = main_authority();
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {{"https://id.tarnic.example/login?client_id=velmora-app", true},
                      {"http://127.0.0.1:8080/", true},
                      {"mailto:support@example.com", true},
                      {"tel:+4312345", true},
                      {"file:///etc/passwd", false},
                      {"javascript:alert(1)", false},
                      {"velmora://auth/callback", false},
                      {"https://", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(opener_allows(a, row.url), row.allowed);
  }

  // One unknown name makes the whole resolution fail, and the error names it.
  auto unknown = resolve_authority(builtin_modules(), {"core:window:allow-fly"}, "main");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Permission core:window:allow-fly not found");
  // The "core:" prefix is dropped from the key, while a module without it keeps its name.
  EXPECT_EQ(command_key("core:window", "create"), "plugin:window|create");
  EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
}

}  // namespace
}  // namespace platform::shell
