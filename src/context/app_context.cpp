/*
 * Assembles the AppContext the shell is built from: every field is a constant of this file or its
 * headers except the asset table, which the caller passes in and which is stored as given. The
 * permission grant is set before the scope states, since those are seeded from its keys.
 */
#include "context/app_context.h"

#include "context/bridge_scripts.h"

namespace larkspur {
namespace {

// Checked when the launcher is built: a bad constant does not compile.
constexpr SemVer kPackageVersion = *parse_semver("0.2.1");

// Sets only what differs from WindowConfig's defaults: a centered 1440x900 window, no smaller than
// 1100x700.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Larkspur";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1100;
  w.min_height = 700;
  w.center = true;
  return w;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  context.identity = Identity{"Larkspur", "0.2.1", "com.tinmouthworks.larkspur", "../ui", std::nullopt};
  context.windows = {main_window()};
  context.security = SecuritySettings{};
  context.bundle = BundleSettings{
      {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      {"binaries/backend"},
      "10.13"};
  context.assets = assets;
  context.default_icon_rgba = embedded_window_icon_rgba();
  context.package = PackageInfo{
      "Larkspur", kPackageVersion, "Tinmouth Works",
      "Editor de código con chat agéntico. El modelo corre en el equipo y las plantillas salen a PDF.", "larkspur"};
  context.grant = build_permission_grant();
  // One empty state for each command scope key of the grant.
  for (const auto& [key, scope] : context.grant.command_scopes) context.scope_states[key] = ScopeState{};
  context.bridge_scripts = {kBridgeScript, kProcessPluginScript};
  return context;
}

AppContext context_thread_body(AssetTable assets) { return build_app_context(assets); }

}  // namespace larkspur
