#pragma once
// The fixed description of the application that the shell is built from:
// identity, the window "main", security and packaging settings, package
// information, the default window icon, the embedded files, the permission
// grant and the bridge scripts. Every value is a constant of the build.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/assets.h"
#include "context/permissions.h"

namespace larkspur {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", three unsigned decimal numbers; nothing on any other text.
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : text.substr(0, end)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *parts[i] = n;
    text = text.substr(end == text.size() ? end : end + 1);
  }
  return v;
}

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view frontend_dist;  // relative to the configuration folder
  std::optional<std::string_view> dev_url;
};

// The options of one window; nullopt where an option is not set.
struct WindowConfig {
  std::string_view label;
  bool create = true;
  std::string_view url;  // a file of the embedded set
  std::string_view title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool visible = true;
  bool decorations = true;
  bool hidden_title = false;
  bool transparent = false;
  bool shadow = true;
  std::optional<std::string_view> background_color, theme, user_agent, proxy_url, data_directory;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, accept_first_mouse = false;
  std::optional<std::string_view> tabbing_identifier, parent, window_classname;
  bool drag_drop_enabled = true;
  bool incognito = false;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  bool disable_input_accessory_view = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
  std::optional<bool> background_throttling;
};

struct SecuritySettings {
  std::optional<std::string_view> content_security_policy;
  bool global_bridge = true;   // the bridge object in pages served from the embedded files
  bool asset_protocol = false;  // pages loading files of the disk through the shell
  bool isolation = false;
};

struct BundleSettings {
  std::vector<std::string_view> icons;
  std::vector<std::string_view> external_binaries;
  std::string_view minimum_system_version;
};

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The shell's per-scope state, keyed like the command scope.
struct ScopeState {
  std::map<std::string, nlohmann::json> values;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  BundleSettings bundle;
  nlohmann::json plugin_config = nlohmann::json::object();
  AssetTable assets;
  std::span<const uint8_t> default_icon_rgba;  // 32x32, four bytes a pixel
  PackageInfo package;
  PermissionGrant grant;
  std::map<uint64_t, ScopeState> scope_states;
  // In this order: the bridge script, a function expression taking the
  // per-process key, then the process plugin's script.
  std::array<std::string_view, 2> bridge_scripts;
};

AppContext build_app_context(AssetTable assets);

// The context thread's body: builds the context from the table it was given.
AppContext context_thread_body(AssetTable assets);

}  // namespace larkspur
