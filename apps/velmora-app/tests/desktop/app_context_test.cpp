/*
 * Pins what the generated application context holds and how version texts are parsed. The first
 * test passes an asset table to generate_context_on_thread and compares the package, window,
 * plugin, icon and permission values with literals, so a deliberate change to one of them needs
 * the same change here. The second runs parse_semver over accepted and rejected texts and prints
 * the accepted ones back.
 */
#include "lib/app_context.h"

#include <gtest/gtest.h>

#include "lib/build_info.h"

namespace velmora::app {
namespace {

TEST(AppContext, GeneratedOnItsOwnThread) {
  // Declared before the context, which keeps a pointer to it (checked below), so it outlives the
  // context.
  platform::shell::AssetTable assets;
  auto ctx = generate_context_on_thread(assets);
  ASSERT_TRUE(ctx) << ctx.error().message;

  EXPECT_EQ(ctx->package.name, "Velmora");
  EXPECT_EQ(ctx->package.version.text(), "0.4.2");
  EXPECT_EQ(ctx->package.version.text(), app_version());
  EXPECT_EQ(ctx->package.description, "Velmora Desktop App");
  EXPECT_EQ(ctx->package.package_name, "velmora-app");

  EXPECT_EQ(ctx->config.product_name, "Velmora");
  EXPECT_EQ(ctx->config.identifier, "com.tarnic.velmora");
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  const WindowConfig& w = ctx->config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velmora");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1440, 900, 800, 600));
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top);

  EXPECT_EQ(ctx->config.asset_scope,
            (std::vector<std::string>{"$DOCUMENT/Velmora/**", "$HOME/Documents/Velmora/**", "**/*.wav", "**/*.mp3"}));
  EXPECT_EQ(ctx->config.plugins["deep-link"], common::Json::parse(R"({"desktop": {"schemes": ["velmora"]}})"));
  // The updater's address and key are settings, never built in.
  EXPECT_EQ(ctx->config.plugins["updater"], common::Json::parse(R"({"endpoints": [], "pubkey": ""})"));
  ASSERT_TRUE(ctx->config.content_security_policy);
  // The semicolon right after 'self' makes this fail as soon as another script source is added
  // behind it.
  EXPECT_NE(ctx->config.content_security_policy->find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(ctx->config.bundle_icons.size(), 5u);

  ASSERT_NE(ctx->default_window_icon, nullptr);
  // 32 * 32 * 4 = 4096, the byte count program_test.cpp expects of the icon's RGBA pixels.
  EXPECT_EQ(ctx->default_window_icon->size(), 4096u);
  EXPECT_EQ(ctx->assets, &assets);
  EXPECT_EQ(ctx->permissions.size(), 17u);
  EXPECT_EQ(ctx->authority.allowed.size(), 104u);
  EXPECT_TRUE(platform::shell::check_command(ctx->authority, "plugin:app|version", {}));
  // Only the window label differs from the call above, so the refusal comes from the window, not
  // the command.
  EXPECT_FALSE(platform::shell::check_command(ctx->authority, "plugin:app|version", {.window = "other"}));
}

TEST(AppContext, SemanticVersions) {
  struct Row {
    const char* text;
    bool ok;
    SemVer v;
  };
  // In the third row the dash comes after the plus, so it belongs to the build part and the
  // pre-release stays empty. The rejected texts have a number missing, a leading zero, a letter
  // for a number and an empty pre-release.
  const Row rows[] = {
      {"0.4.2", true, {0, 4, 2, "", ""}},
      {"1.10.0-beta.1+build.7", true, {1, 10, 0, "beta.1", "build.7"}},
      {"2.0.0+sha-5114f85", true, {2, 0, 0, "", "sha-5114f85"}},
      {"0.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.x", false, {}},
      {"1.2.3-", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse_semver(row.text);
    // Must stop on a mismatch: the branches below read the value or the error.
    ASSERT_EQ(v.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*v, row.v);
      EXPECT_EQ(v->text(), row.text);
    } else {
      EXPECT_EQ(v.error().message, std::string("invalid version: ") + row.text);
    }
  }
}

}  // namespace
}  // namespace velmora::app
