/*
 * Checks the app context built from the embedded configuration against the expected identity,
 * window, security, bundle and package values, and parse_semver against accepted and refused
 * version strings. The context test also checks that assets and icon pixels point at the embedded
 * data rather than copies, and that the grant and bridge scripts are present.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(AppContext, IdentityWindowAndPackage) {
  AppContext c = build_app_context(embedded_assets());
  EXPECT_EQ(c.identity.product_name, "Larkspur");
  EXPECT_EQ(c.identity.version, "0.2.1");
  EXPECT_EQ(c.identity.identifier, "com.tinmouthworks.larkspur");
  EXPECT_EQ(c.identity.frontend_dist, "../ui");
  EXPECT_FALSE(c.identity.dev_url.has_value());

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Larkspur");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1100);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_FALSE(w.max_width.has_value() || w.max_height.has_value() || w.x.has_value() || w.y.has_value());
  EXPECT_TRUE(w.create && w.center && w.resizable && w.maximizable && w.minimizable && w.closable && w.focus &&
              w.visible && w.decorations && w.shadow && !w.fullscreen && !w.maximized && !w.transparent &&
              !w.always_on_top && !w.incognito);

  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_TRUE(c.security.global_bridge);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_binaries, std::vector<std::string_view>{"binaries/backend"});
  EXPECT_EQ(c.bundle.minimum_system_version, "10.13");
  EXPECT_TRUE(c.plugin_config.empty());

  EXPECT_EQ(c.package.name, "Larkspur");
  EXPECT_EQ(c.package.authors, "Tinmouth Works");
  EXPECT_EQ(c.package.package_name, "larkspur");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 2u);
  EXPECT_EQ(c.package.version.patch, 1u);
  EXPECT_TRUE(c.package.version.pre_release.empty());
  EXPECT_TRUE(c.package.version.build.empty());

  // Equal data pointers show the context refers to the embedded tables rather than copying them.
  EXPECT_EQ(c.assets.entries.data(), embedded_assets().entries.data());
  EXPECT_EQ(c.default_icon_rgba.data(), embedded_window_icon_rgba().data());
  // Counts the allowed entries of the built grant, so adding or removing a permission changes this
  // number.
  EXPECT_EQ(c.grant.allowed.size(), 95u);
  ASSERT_EQ(c.scope_states.size(), 1u);
  EXPECT_TRUE(c.scope_states.at(1).values.empty());
  // The bridge first, then the process plugin's member of it.
  EXPECT_NE(c.bridge_scripts[0].find("__LARKSPUR__"), std::string_view::npos);
  EXPECT_NE(c.bridge_scripts[1].find("bridge.process"), std::string_view::npos);
}

TEST(SemVer, ParsesThreeNumbersWithOptionalParts) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Each refusal covers a different case: too few or too many parts, an empty part, letters, an
  // empty pre-release or build after its sign, a leading sign, and a major of about 10^20, beyond
  // uint64's maximum of about 1.8 × 10^19.
  const Case cases[] = {
      {"0.2.1", true, 0, 2, 1, "", ""},
      {"10.20.30", true, 10, 20, 30, "", ""},
      {"1.0.0-rc.1", true, 1, 0, 0, "rc.1", ""},
      {"1.0.0+build.5", true, 1, 0, 0, "", "build.5"},
      {"1.0.0-beta+exp.sha", true, 1, 0, 0, "beta", "exp.sha"},
      {"", false, 0, 0, 0, "", ""},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"1..3", false, 0, 0, 0, "", ""},
      {"a.b.c", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3+", false, 0, 0, 0, "", ""},
      {"-1.2.3", false, 0, 0, 0, "", ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    // An assert rather than an expect, so a wrong verdict stops before the fields of a missing
    // value are read.
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

}  // namespace
}  // namespace larkspur
