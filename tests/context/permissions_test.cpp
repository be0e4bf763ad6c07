/*
 * Checks the permission grant that build_permission_grant produces and how admit_command routes a
 * command given the page's window, web view and origin. origin_of_url decides whether a page is
 * local, and the grant lists, per command text, the window patterns, the local flag and any scope
 * key that admit_command matches against. Launcher commands and granted plugin commands take
 * separate routes, and every refusal carries the same ACL message. wildcard_match is the pattern
 * test used for window names.
 */
#include "context/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspur {
namespace {

using Route = Admission::Route;

TEST(PermissionGrant, AdmissionByPageAndCommandKind) {
  const PermissionGrant grant = build_permission_grant();
  struct Page {
    const char* name;
    const char* window;
    const char* webview;
    const char* url;
  };
  const Page local_main{"local page in main", "main", "main", "larkspur://localhost/index.html"};
  const Page local_main_other_view{"local page, other web view of main", "main", "side", "larkspur://localhost/x"};
  const Page local_other{"local page in another window", "second", "second", "larkspur://localhost/index.html"};
  const Page remote_backend{"backend page", "main", "main", "http://127.0.0.1:7860/__splash/"};
  const Page remote_other{"remote page in another window", "second", "second", "https://example.org/"};

  // current_statu is not a launcher command, yet the table expects it to take the launcher route
  // from local pages just like the real ones.
  const char* launcher[] = {"current_status", "navigate_to_backend", "retry_backend", "open_documentation",
                            "current_statu"};
  const char* granted[] = {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version",
                           "plugin:window|title", "plugin:shell|spawn", "plugin:shell|kill", "plugin:resources|close"};
  // plugin:event|Listen shows that command texts match case-sensitively, and plugin: with nothing
  // after it is refused like an unknown plugin.
  const char* ungranted[] = {"plugin:shell|open", "plugin:shell|execute", "plugin:window|set_title",
                             "plugin:webview|create_webview_window", "plugin:app|app_hide", "plugin:event|Listen",
                             "plugin:nothing|at_all", "plugin:"};

  struct Row {
    Page page;
    Route launcher, granted, ungranted;
  };
  // Launcher commands depend only on the page being local, in any window. Granted plugin commands
  // also need window main, with any web view. Remote pages get nothing, not even the backend page
  // in main.
  const Row rows[] = {
      {local_main, Route::LauncherHandler, Route::Plugin, Route::Refused},
      {local_main_other_view, Route::LauncherHandler, Route::Plugin, Route::Refused},
      {local_other, Route::LauncherHandler, Route::Refused, Route::Refused},
      {remote_backend, Route::Refused, Route::Refused, Route::Refused},
      {remote_other, Route::Refused, Route::Refused, Route::Refused},
  };
  for (const Row& row : rows) {
    const PageOrigin origin = origin_of_url(row.page.url);
    auto check = [&](const char* command, Route expected) {
      SCOPED_TRACE(std::string(row.page.name) + " / " + command);
      Admission a = admit_command(grant, command, row.page.window, row.page.webview, origin);
      EXPECT_EQ(a.route, expected);
      if (expected == Route::Refused) {
        EXPECT_EQ(a.refusal, "Command " + std::string(command) + " not allowed by ACL");
      }
      if (expected == Route::Plugin) {
        ASSERT_EQ(a.matched.size(), 1u);
        // A plugin admission matches exactly one grant entry, and only plugin:shell|spawn carries
        // a scope key.
        EXPECT_EQ(a.matched[0].scope_key.has_value(), std::string(command) == "plugin:shell|spawn");
      }
    };
    for (const char* c : launcher) check(c, row.launcher);
    for (const char* c : granted) check(c, row.granted);
    for (const char* c : ungranted) check(c, row.ungranted);
  }
}

// Only the larkspur scheme at the very start of the URL makes a page local; the scheme matches in
// any case and the host is ignored, but the text larkspur: elsewhere in the URL does not count.
TEST(PermissionGrant, OriginIsLocalOnlyForTheShellsOwnScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"larkspur://localhost/index.html", true}, {"LARKSPUR://localhost/", true},
      {"larkspur://other/x", true},              {"http://127.0.0.1:7860/", false},
      {"http://localhost/index.html", false},    {"larkspurx://localhost/", false},
      {"about:blank", false},                    {"", false},
      {"data:text/html,larkspur:", false},       {"localhost/larkspur://", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(origin_of_url(url).local, local) << url;
}

TEST(PermissionGrant, Holds95CommandTextsAllForMainAndLocalPages) {
  const PermissionGrant grant = build_permission_grant();
  EXPECT_EQ(grant.allowed.size(), 95u);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  EXPECT_FALSE(grant.launcher_commands_under_grant);
  std::map<std::string, int> per_group;
  for (const auto& [text, entries] : grant.allowed) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(text.starts_with("plugin:"));
    // Takes the group between the 7 characters of plugin: and the bar, so plugin:shell|spawn gives
    // find('|') = 12 and substr(7, 5) = shell.
    per_group[text.substr(7, text.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_TRUE(entries[0].local);
    EXPECT_EQ(entries[0].scope_key.has_value(), text == "plugin:shell|spawn");
  }
  // The group counts add up to 95, matching the size of allowed.
  const std::map<std::string, int> expected_groups = {{"app", 8},  {"event", 4}, {"image", 5},    {"menu", 22},
                                                      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                      {"window", 28}, {"shell", 3}};
  EXPECT_EQ(per_group, expected_groups);

  ASSERT_EQ(grant.command_scopes.size(), 1u);
  // The single command scope sits under id 1, and at throws if it is not there.
  const GrantScope& spawn = grant.command_scopes.at(1);
  EXPECT_EQ(spawn.allow, (std::vector<nlohmann::json>{{{"args", true}, {"name", "backend"}, {"sidecar", true}}}));
  EXPECT_TRUE(spawn.deny.empty());

  std::set<std::string> catalogue_keys;
  for (const auto& [key, catalogue] : grant.catalogues) catalogue_keys.insert(key);
  EXPECT_EQ(catalogue_keys, (std::set<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                                   "core:path", "core:resources", "core:tray", "core:webview",
                                                   "core:window", "shell"}));
  EXPECT_EQ(grant.catalogues.at("core").default_set.size(), 9u);
  EXPECT_EQ(grant.catalogues.at("shell").permissions.size(), 10u);
  // The shell default set names allow-open, yet plugin:shell|open is refused in the admission
  // test, so a catalogue's default set does not put its commands into the grant.
  EXPECT_EQ(grant.catalogues.at("shell").default_set, std::vector<std::string>{"allow-open"});
  const auto& app = grant.catalogues.at("core:app");
  EXPECT_NE(std::find(app.default_set.begin(), app.default_set.end(), "allow-supports-multiple-windows"),
            app.default_set.end());
}

TEST(PermissionGrant, WildcardPatterns) {
  // Here * matches any run, including an empty one, and ? matches exactly one character. Matching
  // is case-sensitive and must cover the whole text. For a*b*c against aXbYbc, a later b has to be
  // tried when the first one fails.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"main", "", false},
      {"*", "", true},          {"*", "anything", true},  {"ma*", "main", true},   {"m?in", "main", true},
      {"*in", "main", true},    {"*x*", "main", false},   {"a*b*c", "aXbYbc", true}, {"", "", true},
  };
  for (const auto& [pattern, text, match] : cases) EXPECT_EQ(wildcard_match(pattern, text), match) << pattern << " " << text;
}

}  // namespace
}  // namespace larkspur
