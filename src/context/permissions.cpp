/*
 * Builds this application's permission grant from a fixed table of command groups, then decides
 * for each page command whether it runs and by which route. build_permission_grant walks
 * granted_groups once. It files each group as a catalogue, adds the non-shell groups' default sets
 * to a "core" catalogue, and adds one CommandGrant per command under "plugin:{plugin}|{command}".
 * admit_command looks a command up in that map and keeps only the entries that qualifies accepts:
 * first by origin, then by window or web-view label through wildcard_match. The shell group alone
 * gets a separately built catalogue and a scope key.
 */
#include "context/permissions.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace larkspur {
namespace {

// One row of the grant table: the catalogue it is filed under, the plugin name used in command
// text, and the commands it grants.
struct GroupGrant {
  std::string_view catalogue;  // "core:app", ..., or "shell"
  std::string_view plugin;     // the command text's plugin name
  std::vector<std::string_view> commands;
};

// The commands each granted permission set allows, by group.
const std::vector<GroupGrant>& granted_groups() {
  // Built on first call as a function-local static; every string_view in it points at a literal,
  // so the views stay valid for the process.
  static const std::vector<GroupGrant> groups = {
      {"core:app", "app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu", "menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"core:path", "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"core:resources", "resources", {"close"}},
      {"core:tray", "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"core:webview", "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window", "window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"shell", "shell", {"kill", "spawn", "stdin_write"}},
  };
  return groups;
}

// The shell catalogue lists more commands than the shell group grants: execute and open appear
// only here, never as allowed entries.
constexpr std::string_view kShellCommands[] = {"execute", "kill", "open", "spawn", "stdin_write"};
// Links the spawn command's CommandGrant to its GrantScope in command_scopes.
constexpr uint64_t kSpawnScopeKey = 1;

// "allow-" or "deny-" and the command name with "_" written "-".
std::string permission_id(std::string_view verb, std::string_view command) {
  // Example: verb "allow" and command "set_as_app_menu" give "allow-set-as-app-menu"; the replace
  // starts just past the verb and its hyphen, so only the command part is rewritten.
  std::string id = std::string(verb) + "-" + std::string(command);
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(verb.size()) + 1, id.end(), '_', '-');
  return id;
}

// Each command yields an allow and a deny permission, none scoped, and the default set names every
// allow, so a group's default permits all its commands.
PermissionCatalogue group_catalogue(const GroupGrant& group) {
  PermissionCatalogue catalogue;
  for (std::string_view command : group.commands) {
    catalogue.permissions.push_back({permission_id("allow", command), {std::string(command)}, {}, std::nullopt});
    catalogue.permissions.push_back({permission_id("deny", command), {}, {std::string(command)}, std::nullopt});
    catalogue.default_set.push_back(permission_id("allow", command));
  }
  return catalogue;
}

// Allows all come before denies here, and the default set holds only "allow-open", whatever the
// allowed map grants the shell commands.
PermissionCatalogue shell_catalogue() {
  PermissionCatalogue catalogue;
  for (std::string_view command : kShellCommands)
    catalogue.permissions.push_back({permission_id("allow", command), {std::string(command)}, {}, std::nullopt});
  for (std::string_view command : kShellCommands)
    catalogue.permissions.push_back({permission_id("deny", command), {}, {std::string(command)}, std::nullopt});
  catalogue.default_set = {"allow-open"};
  return catalogue;
}

// False for an empty pattern list.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return wildcard_match(pattern, text); });
}

// A local entry fits only local pages; a remote one fits only non-local pages whose URL matches
// its pattern. Then either label list may match, so an entry with both lists empty never
// qualifies.
bool qualifies(const CommandGrant& entry, std::string_view window_label, std::string_view webview_label,
               const PageOrigin& origin) {
  bool context_fits = entry.local ? origin.local : !origin.local && wildcard_match(entry.remote_url_pattern, origin.url);
  return context_fits &&
         (any_match(entry.webview_patterns, webview_label) || any_match(entry.window_patterns, window_label));
}

}  // namespace

// The scheme is the text before the first colon, lowercased, so the shell's scheme matches in any
// case; a URL without a colon has an empty scheme and counts as remote.
PageOrigin origin_of_url(std::string_view url) {
  size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return PageOrigin{scheme == kAssetScheme, std::string(url)};
}

// Example: group "core:event" with command "listen" adds catalogue "core:event", adds
// "core:event:default" to the core default set, and files an entry under "plugin:event|listen".
PermissionGrant build_permission_grant() {
  PermissionGrant grant;
  PermissionCatalogue core;
  for (const GroupGrant& group : granted_groups()) {
    if (group.catalogue == "shell") {
      grant.catalogues["shell"] = shell_catalogue();
    } else {
      grant.catalogues[std::string(group.catalogue)] = group_catalogue(group);
      core.default_set.push_back(std::string(group.catalogue) + ":default");
    }
    for (std::string_view command : group.commands) {
      // Window "main", no web-view patterns, local pages only, no remote pattern, no scope.
      CommandGrant entry{{"main"}, {}, true, {}, std::nullopt};
      if (group.plugin == "shell" && command == "spawn") entry.scope_key = kSpawnScopeKey;
      std::string text = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
      grant.allowed[text].push_back(std::move(entry));
    }
  }
  // Stored after the loop so the core default set names every non-shell group.
  grant.catalogues["core"] = std::move(core);
  // The entry that spawn's scope_key points to; it has no deny values.
  grant.command_scopes[kSpawnScopeKey] =
      GrantScope{{nlohmann::json{{"args", true}, {"name", "backend"}, {"sidecar", true}}}, {}};
  return grant;
}

// A command present in denied gets no matches, whatever that entry's conditions.
Admission admit_command(const PermissionGrant& grant, std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const PageOrigin& origin) {
  std::vector<CommandGrant> matched;
  if (!grant.denied.contains(command)) {
    if (auto row = grant.allowed.find(command); row != grant.allowed.end())
      for (const CommandGrant& entry : row->second)
        if (qualifies(entry, window_label, webview_label, origin)) matched.push_back(entry);
  }
  bool plugin_command = command.starts_with("plugin:");
  // This runs before the empty-match refusal, so a local page's non-plugin command reaches the
  // launcher handler even with no grant entry unless launcher_commands_under_grant is set.
  if (origin.local && !plugin_command && !grant.launcher_commands_under_grant)
    return {Admission::Route::LauncherHandler, {}, {}};
  if (matched.empty()) return {Admission::Route::Refused, {}, not_allowed_text(command)};
  return {plugin_command ? Admission::Route::Plugin : Admission::Route::LauncherHandler, std::move(matched), {}};
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: "*" any run, "?" one character.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Backtrack: the last star absorbs one more character and matching resumes after it.
      // Example: "ma*n" against "main" stops at 'i', retries from t=3 and matches 'n'.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so an empty pattern matches only empty text.
  return p == pattern.size();
}

}  // namespace larkspur
