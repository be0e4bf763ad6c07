/*
 * Tests the navigation and app-command code. They run it against small loopback HTTP servers and
 * against the `app`, `shell` and `home` that the `LauncherState` fixture provides, and they check
 * the shell's recorded calls, navigations and emitted events, the launcher log lines, and the
 * shared `status`, `navigated` and `last_probe` records. Cross-thread steps are queued by the code
 * under test and run only when a test drains the shell. Tests that involve ports either register
 * one with `app.backend_port` or rely on the fixture having none.
 */
#include "main/navigation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/backend_probe.h"
#include "core/status.h"
#include "support/files.h"
#include "support/launcher_state.h"
#include "support/loopback_server.h"
#include "support/waits.h"

namespace larkspur {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::answer;
using testing::count_lines_starting;
using testing::launcher_log_lines;
using testing::LoopbackServer;

// Minimal document that the probes accept as HTML; the retry tests set it against JSON bodies,
// which the probe reports as "no HTML".
const char* const kHtml = "<!DOCTYPE html><html></html>";

class NavigationTest : public ::testing::Test, protected testing::LauncherState {
 protected:
  // An empty optional means `app_command_handler` did not recognize the name, which is different
  // from a reply whose `ok` is false.
  std::optional<CommandReply> command(std::string_view name) { return app_command_handler(app, name); }
};

// A backend whose health always answers 200 and whose root serves what `root` says.
std::unique_ptr<LoopbackServer> backend(std::function<std::string()> root) {
  // `root` is captured by value. In the tests whose `root` lambdas capture a local counter by
  // reference, the counter is declared before the server, so it outlives the handlers.
  return std::make_unique<LoopbackServer>([root](httplib::Server& s) {
    // Health is always 200, so any probe outcome that differs between tests comes only from what
    // `root` returns.
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { answer(r, 200, "ok"); });
    s.Get("/", [root](const httplib::Request&, httplib::Response& r) { answer(r, 200, root()); });
  });
}

TEST_F(NavigationTest, NavigateMainChecksTheUrlAndTheWindow) {
  // Covers an empty string, plain text, a scheme with no host, and a port above 65535. Each must
  // give the prefix followed by a non-empty detail.
  for (const char* bad : {"", "no es una url", "http://", "http://127.0.0.1:99999/"}) {
    SCOPED_TRACE(bad);
    Status navigated = navigate_main(app, bad);
    ASSERT_FALSE(navigated);
    EXPECT_THAT(navigated.error(), StartsWith("URL invalida: "));
    EXPECT_GT(navigated.error().size(), std::string("URL invalida: ").size());
  }
  // With no window, navigation fails before anything reaches the shell.
  shell.set_window_present(false);
  Status without_window = navigate_main(app, "http://127.0.0.1:7860/");
  ASSERT_FALSE(without_window);
  EXPECT_EQ(without_window.error(), "ventana main no encontrada");
  EXPECT_FALSE(get_main_window(app));
  EXPECT_THAT(shell.navigations(), IsEmpty());

  shell.set_window_present(true);
  EXPECT_TRUE(get_main_window(app));
  EXPECT_TRUE(navigate_main(app, "http://127.0.0.1:7860/x?y=1"));
  EXPECT_THAT(shell.navigations(), ElementsAre("main http://127.0.0.1:7860/x?y=1"));
  // The log holds exactly this one line, so none of the failed calls above wrote to it.
  EXPECT_THAT(launcher_log_lines(), ElementsAre("WebView navigate OK -> http://127.0.0.1:7860/x?y=1"));
}

TEST_F(NavigationTest, OneSplashNavigationHoweverOftenAsked) {
  auto server = backend([] { return kHtml; });
  app.backend_port.register_port(server->port());
  const std::string splash = "http://127.0.0.1:" + std::to_string(server->port()) + "/__splash/";

  // The watchdog blocks while it polls health, so it runs on its own thread while this thread
  // drains the main-thread queue.
  std::thread watchdog([&] { backend_health_watchdog(app, server->port()); });
  // The watchdog asks for the main thread once the backend answers; it ends by
  // itself either way, so the join is bounded too.
  EXPECT_GT(shell.drain_for(std::chrono::seconds(30)), 0u) << "the watchdog never asked for the main thread";
  watchdog.join();
  // Repeating the command three times checks that `app.navigated` lets only the first splash
  // navigation through, while every call still reports success.
  for (int i = 0; i < 3; ++i) {
    auto reply = command("navigate_to_backend");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->value, "null");
  }
  EXPECT_THAT(shell.calls(), ElementsAre("navigate main " + splash, "show main", "focus main"));
  EXPECT_TRUE(app.navigated.copy());
  const auto lines = launcher_log_lines();
  EXPECT_EQ(count_lines_starting(lines, "WebView navigate OK -> " + splash), 1u);
  // The count of 4 is one from the watchdog plus three from the commands; each logs the opening
  // and the hand-over, yet only one actually navigates.
  EXPECT_EQ(count_lines_starting(lines, "abriendo splash same-origin: " + splash), 4u);
  EXPECT_EQ(count_lines_starting(lines, "open_splash_on_backend: run_on_main_thread OK"), 4u);
}

TEST_F(NavigationTest, FailedSplashNavigationLeavesRoomForALaterOne) {
  shell.set_window_present(false);
  // A failed navigation must leave `navigated` false; otherwise the second step would be skipped.
  splash_navigation_step(app, "http://127.0.0.1:7860/__splash/");
  EXPECT_FALSE(app.navigated.copy());
  shell.set_window_present(true);
  splash_navigation_step(app, "http://127.0.0.1:7860/__splash/");
  EXPECT_TRUE(app.navigated.copy());
  EXPECT_THAT(shell.calls(), ElementsAre("navigate main http://127.0.0.1:7860/__splash/", "show main", "focus main"));
  EXPECT_THAT(launcher_log_lines(), ElementsAre("open_splash_on_backend navigate: ventana main no encontrada",
                                       "WebView navigate OK -> http://127.0.0.1:7860/__splash/"));
}

TEST_F(NavigationTest, ShutdownUnderWayCancelsTheSplash) {
  // A step queued from another thread, then the shutdown, then the loop runs it.
  std::thread([&] { EXPECT_TRUE(open_splash_on_backend(app, 7860)); }).join();
  app.shutdown.store(true);
  EXPECT_EQ(shell.drain(), 1u);

  // Once a port is registered, the command gets past the port check and reaches the shutdown
  // check, which answers with an error.
  app.backend_port.register_port(7860);
  auto reply = command("navigate_to_backend");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, "cierre en curso");
  EXPECT_THAT(shell.calls(), IsEmpty());
  EXPECT_FALSE(app.navigated.copy());
  EXPECT_THAT(launcher_log_lines(), Contains("open_splash_on_backend: cancelado por cierre"));
}

TEST_F(NavigationTest, SplashHandOverFailsWhenTheLoopIsGone) {
  // With the loop gone, the opening line is still logged, so logging happens before the hand-over
  // attempt.
  shell.set_loop_gone(true);
  Status opened = open_splash_on_backend(app, 7860);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "open_splash_on_backend: run_on_main_thread event loop closed");
  EXPECT_THAT(launcher_log_lines(), ElementsAre("abriendo splash same-origin: http://127.0.0.1:7860/__splash/"));
}

TEST_F(NavigationTest, WatchdogStopsQuietlyOnShutdown) {
  // Nothing is logged or emitted, so the shutdown check comes before the first health try.
  app.shutdown.store(true);
  backend_health_watchdog(app, 7860);
  EXPECT_THAT(launcher_log_lines(), IsEmpty());
  EXPECT_THAT(shell.emitted(), IsEmpty());
}

// Takes a minute: 120 health tries, 500 ms apart, against a port nobody serves.
TEST_F(NavigationTest, WatchdogWithoutHealthPublishesLoadingUiSlow) {
  // Earlier fields are set here so the test can show that the give-up status replaces the whole
  // record rather than merging into it.
  publish_status(app, [](StatusPayload& s) {
    s.phase = "warning";
    s.message = "Aviso";
    s.percent = 10;
    s.ollamaDone = true;
    s.backendError = "no arranca";
  });
  backend_health_watchdog(app, 7862);
  const auto lines = launcher_log_lines();
  // One error line per failed try, 120 in all, and the final error line is last.
  EXPECT_EQ(count_lines_starting(lines, "GET /api/health error: "), 120u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)");
  const StatusPayload expected{"loading-ui", "Cargando la aplicación...", -1, std::nullopt, false, true, std::nullopt};
  EXPECT_EQ(app.status.copy(), expected);
  // The status is both stored and emitted, and the last event carries its JSON.
  EXPECT_EQ(shell.emitted().back().payload, status_to_json(expected));
  EXPECT_THAT(shell.navigations(), IsEmpty());
}

TEST_F(NavigationTest, CurrentStatusAndUnknownNames) {
  publish_status(app, [](StatusPayload& s) {
    s.phase = "ollama";
    s.message = "Buscando \"Ollama\"...";
  });
  auto reply = command("current_status");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, status_to_json(app.status.copy()));

  // Matching is exact. A truncated name, a case change, trailing whitespace, a bare prefix and an
  // empty name are all unrecognized.
  for (const char* name : {"current_statu", "Current_status", "current_status ", "navigate", "", "retry_backend\n"}) {
    EXPECT_FALSE(command(name)) << name;
  }
}

TEST_F(NavigationTest, PortCommandsNeedTheRegisteredPort) {
  // The fixture registers no port here, so both commands fail. Their message names the missing
  // `port` and the command in backticks, and the shell is never touched.
  for (const char* name : {"navigate_to_backend", "retry_backend"}) {
    auto reply = command(name);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_THAT(reply->value, HasSubstr("`port`"));
    EXPECT_THAT(reply->value, HasSubstr(std::string("`") + name + "`"));
  }
  EXPECT_THAT(shell.calls(), IsEmpty());
}

TEST_F(NavigationTest, RetryFailsOnFirstProbeWithoutChangingTheRecord) {
  // A JSON root fails the first probe. The reply quotes the start of the body with its quotes
  // escaped, while the status stays as it was and nothing is emitted.
  auto server = backend([] { return R"({"detail":"x"})"; });
  app.backend_port.register_port(server->port());
  const StatusPayload before = app.status.copy();
  auto reply = command("retry_backend");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value,
            R"(El servidor aun no responde con la UI. Diagnostico: GET / status 200 (no HTML). head="{\"detail\":\"x\"}")");
  EXPECT_EQ(app.status.copy(), before);
  EXPECT_THAT(shell.emitted(), IsEmpty());
  EXPECT_THAT(shell.navigations(), IsEmpty());
}

TEST_F(NavigationTest, RetryWarnsWhenTheSecondProbeFails) {
  std::atomic<int> roots{0};
  // The first GET / receives HTML and later ones receive "{}", so only the second probe fails.
  // That failure publishes a warning that keeps the earlier message and percent, and it records
  // the detail in `last_probe`.
  auto server = backend([&] { return ++roots == 1 ? kHtml : "{}"; });
  app.backend_port.register_port(server->port());
  publish_status(app, [](StatusPayload& s) {
    s.phase = "downloading";
    s.message = "Descargando...";
    s.percent = 55;
  });
  auto reply = command("retry_backend");
  const std::string detail = "GET / status 200 (no HTML). head=\"{}\"";
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, detail);
  const StatusPayload expected{"warning", "Descargando...", 55, backend_address(server->port(), "/"), true, false,
                               "El servidor local no respondio: " + detail +
                                   ". Revise logs/ollama.log y reconstruya backend.exe."};
  EXPECT_EQ(app.status.copy(), expected);
  EXPECT_EQ(app.last_probe.copy(), detail);
  EXPECT_THAT(shell.navigations(), IsEmpty());
  const auto lines = launcher_log_lines();
  EXPECT_THAT(lines, Contains("navigate_main_to_backend probe: ok=false " + detail));
  // The log ends by saying the navigation was skipped.
  EXPECT_EQ(lines.back(), "navigate_main_to_backend: omitido (health/UI probe fallo)");
}

TEST_F(NavigationTest, RetrySucceedsWithThreeProbesAndGoesToTheRoot) {
  std::atomic<int> roots{0};
  // `roots` counts GET / requests. A successful retry makes exactly three, then navigates to the
  // root and replies with the URL as a JSON string.
  auto server = backend([&] {
    ++roots;
    return kHtml;
  });
  app.backend_port.register_port(server->port());
  const std::string root = backend_address(server->port(), "/");
  auto reply = command("retry_backend");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, "\"" + root + "\"");
  EXPECT_EQ(roots.load(), 3);
  EXPECT_THAT(shell.navigations(), ElementsAre("main " + root));
  // Retry navigation leaves `navigated` alone; only the splash path sets it.
  EXPECT_FALSE(app.navigated.copy());
  EXPECT_TRUE(app.status.copy().canContinue);
  EXPECT_THAT(launcher_log_lines(), Contains("navigate_main_to_backend probe: ok=true health 200 + HTML en /"));
}

// Puts a stand-in URL opener first on PATH for the test's lifetime.
class OpenerOnPath {
 public:
  // PATH becomes this directory alone, so only the scripts placed there can be found.
  explicit OpenerOnPath(const std::filesystem::path& dir) {
    if (const char* path = std::getenv("PATH")) previous_ = path;
    ::setenv("PATH", dir.c_str(), 1);
  }
  // Puts back the PATH value that was saved.
  ~OpenerOnPath() { ::setenv("PATH", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

TEST_F(NavigationTest, OpenDocumentationStartsTheOpenerWithoutWaiting) {
  const auto bin = home.path() / "bin";
  const auto seen = home.path() / "opened";
  std::filesystem::create_directories(bin);
  {
    // The script writes its first argument to a temporary file and then moves it into place, so
    // the test never reads a half-written file. It then sleeps for 5 s.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen.string() << ".tmp\n/bin/mv " << seen.string() << ".tmp "
           << seen.string() << "\nexec /bin/sleep 5\n";
  }
  // `owner_all` includes execute permission, which the opener needs in order to run.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  OpenerOnPath path(bin);

  const auto start = Clock::now();
  auto reply = command("open_documentation");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->value;
  EXPECT_EQ(reply->value, "null");
  // The opener is still sleeping, so returning within 4 s shows the command did not wait for it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // the opener still sleeps
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(seen); }, std::chrono::seconds(10)))
      << "the opener never ran";
  std::ifstream file(seen);
  std::string opened((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // This is the URL that the command hands to the opener.
  EXPECT_EQ(opened, "https://www.tinmouthworks.com/guia.html");
}

TEST_F(NavigationTest, OpenDocumentationReportsAFailedStart) {
  const auto empty = home.path() / "empty";
  std::filesystem::create_directories(empty);
  // With no opener anywhere on PATH, the reply carries the `strerror(ENOENT)` text, and neither
  // calls nor events reach the shell.
  OpenerOnPath path(empty);
  auto reply = command("open_documentation");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, std::strerror(ENOENT));
  EXPECT_THAT(shell.calls(), IsEmpty());
  EXPECT_THAT(shell.emitted(), IsEmpty());
}

}  // namespace
}  // namespace larkspur
