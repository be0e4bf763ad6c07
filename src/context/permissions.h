#pragma once
// Which shell and plugin commands the pages may call: the grant as data, and
// the admission check every page command passes before it runs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace larkspur {

// The shell's own URL scheme; its pages (host "localhost") are the local origin.
inline constexpr std::string_view kAssetScheme = "larkspur";

struct PageOrigin {
  bool local = false;
  std::string url;  // the calling page's URL
};

// Local when the URL has the shell's own scheme, else remote.
PageOrigin origin_of_url(std::string_view url);

struct CommandGrant {
  std::vector<std::string> window_patterns;   // wildcard patterns over window labels
  std::vector<std::string> webview_patterns;  // wildcard patterns over web-view labels
  bool local = true;                          // false: remote pages whose URL matches remote_url_pattern
  std::string remote_url_pattern;
  std::optional<uint64_t> scope_key;
};

struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allows;  // command names
  std::vector<std::string> denies;
  std::optional<GrantScope> scope;
};

struct PermissionCatalogue {
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;  // permission identifiers
};

struct PermissionGrant {
  std::map<std::string, PermissionCatalogue> catalogues;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope> global_scopes;
  bool launcher_commands_under_grant = false;
};

// The grant of this application: the shell's default core permissions and the
// process plugin's kill, spawn (scope key 1) and stdin_write, for window "main"
// and local pages.
PermissionGrant build_permission_grant();

struct Admission {
  enum class Route { LauncherHandler, Plugin, Refused };
  Route route = Route::Refused;
  std::vector<CommandGrant> matched;  // for Plugin: the entries that qualified
  std::string refusal;                // for Refused: "Command {} not allowed by ACL"
};

// The check every page command passes, from the calling page's window and
// web-view labels and its origin at the moment of the call.
Admission admit_command(const PermissionGrant& grant, std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const PageOrigin& origin);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace larkspur
