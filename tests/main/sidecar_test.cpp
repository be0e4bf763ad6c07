#include "main/sidecar.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/process_stop.h"
#include "platform/sysinfo.h"
#include "platform/utf8.h"
#include "runtime/locations.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace larkspur {
namespace {

using testing::count_of;
using testing::FakeShell;
using testing::listen_on;
using testing::launcher_log;
using testing::spawn_standin;
using testing::TempHome;

// The first free port in kBackendPorts order is chosen. With 7860 to 7863 all held, the result is
// a nonzero port outside that list, assigned by the system.
TEST(PortChoice, FirstFreeCandidateThenOneTheSystemAssigns) {
  struct Case {
    std::vector<uint16_t> taken;
    std::optional<uint16_t> port;  // nothing: any port the system assigns
  };
  const std::vector<Case> cases = {
      {{}, 7860},
      {{7860}, 7861},
      {{7860, 7861}, 7862},
      {{7861}, 7860},
      {{7860, 7861, 7862, 7863}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<int> held;
    for (uint16_t port : c.taken) held.push_back(listen_on(port));
    // Every listener must bind, or the case would not hold the ports it claims to.
    ASSERT_TRUE(std::none_of(held.begin(), held.end(), [](int fd) { return fd < 0; }));
    uint16_t port = choose_backend_port();
    if (c.port) {
      EXPECT_EQ(port, *c.port);
    } else {
      EXPECT_NE(port, 0);
      EXPECT_EQ(std::count(std::begin(kBackendPorts), std::end(kBackendPorts), port), 0) << port;
    }
    for (int fd : held) close(fd);
  }
}

// Runs the relay as the setup hook would: the child in BackendState, the task
// reading its stream until it ends, then the stop.
void relay_until_the_end(App& app, SidecarSpawn spawned, uint16_t port) {
  // The child is placed in the slot before the loop starts, because the stop that follows the loop
  // takes it from there.
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  sidecar_event_loop(app, std::move(spawned.events), port);
}

TEST(Relay, EveryLineVerbatimThenTheEndThenTheStop) {
  TempHome home;
  App app;
  // The port is held here, so the backend cannot bind it and exits.
  int held = listen_on(7860);
  ASSERT_GE(held, 0);
  auto spawned = spawn_standin(7860, {{"STANDIN_OUTPUT", "first\r\nsecond\rthird\n\xff\xfe bad\n50%\rlast words"}});
  uint32_t pid = spawned.child.pid();
  relay_until_the_end(app, std::move(spawned), 7860);

  std::string log = launcher_log();
  // The lines of one pipe keep their order; the other pipe's may come between.
  EXPECT_EQ(count_of(log, "first\r\n\nsecond\rthird\n\n\xEF\xBF\xBD\xEF\xBF\xBD bad\n\n50%\r\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "\nlast words\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "standin backend: cannot bind 127.0.0.1:7860\n\n"), 1u) << log;
  std::string pid_text = std::to_string(pid);
  EXPECT_TRUE(log.ends_with("sidecar backend: canal de eventos cerrado (proceso terminó?)\n"
                            "kill_backend_child: terminando sidecar backend (pid=" + pid_text + ")\n"
                            "kill_backend_child: pid=" + pid_text +
                            " muerto; se cierra sin esperar el puerto Some(7860)\n"
                            "kill_backend_child: OK\n"))
      << log;
  EXPECT_FALSE(app.backend.copy());
  EXPECT_TRUE(app.pending_stops.copy().empty());
  // The stop closes without waiting for the port, because this test's listener still holds it.
  // That listener is left untouched.
  EXPECT_TRUE(testing::port_accepts(7860)) << "a listener that is not the backend's is left alone";
  close(held);
}

TEST(Relay, BackendThatExitsByItselfIsStoppedWithItsPort) {
  TempHome home;
  App app;
  auto spawned = spawn_standin(7860, {{"STANDIN_EXIT_AFTER_MS", "300"}});
  uint32_t pid = spawned.child.pid();
  relay_until_the_end(app, std::move(spawned), 7860);

  std::string pid_text = std::to_string(pid);
  EXPECT_EQ(launcher_log(),
            "standin backend listening on 127.0.0.1:7860\n\n"
            "sidecar backend: canal de eventos cerrado (proceso terminó?)\n"
            "kill_backend_child: terminando sidecar backend (pid=" + pid_text + ")\n"
            "kill_backend_child: pid=" + pid_text + " terminado; puerto Some(7860) sin listener y enlazable\n"
            "kill_backend_child: OK\n");
  EXPECT_FALSE(app.backend.copy());
  EXPECT_FALSE(process_present(pid));
}

// CPU time of this process, all threads.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_utime and ru_stime are each seconds plus microseconds; user and system time are summed for
  // this process.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A backend that redraws a progress bar in place writes "\r" fast: each one
// is a line of its own, relayed whole, followed by the empty line.
TEST(Relay, CarriageReturnFloodIsRelayedLineByLine) {
  // 8u << 20 is 8,388,608 carriage returns. Each one must appear once in the log, and each is
  // followed by a newline.
  constexpr size_t kFlood = 8u << 20;
  TempHome home;
  App app;
  int held = listen_on(7860);
  ASSERT_GE(held, 0);
  auto spawned = spawn_standin(7860, {{"STANDIN_CR_FLOOD", std::to_string(kFlood)}});
  const auto began = Clock::now();
  const double cpu_before = cpu_seconds();
  relay_until_the_end(app, std::move(spawned), 7860);
  // This line only prints the wall and CPU time the relay took; no check depends on it.
  std::printf("[ measured ] relay of %zu bytes of \"\\r\": %.2f s, %.2f s of CPU\n", kFlood,
              std::chrono::duration<double>(Clock::now() - began).count(), cpu_seconds() - cpu_before);

  const std::string log = launcher_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\r'), static_cast<long>(kFlood));
  EXPECT_EQ(count_of(log, "\r\n"), kFlood) << "every \"\\r\" ends a line, followed by log_line's newline";
  EXPECT_EQ(count_of(log, "standin backend: cannot bind 127.0.0.1:7860\n\n"), 1u);
  EXPECT_TRUE(log.ends_with("kill_backend_child: OK\n"));
  close(held);
}

// The stop during such a flood is an ordinary one: the backend's exit is
// collected while the stop waits for it, not after the relay catches up.
TEST(Relay, StopDuringACarriageReturnFloodIsAnOrdinaryStop) {
  TempHome home;
  App app;
  // More than the relay takes in before the stop comes.
  auto spawned = spawn_standin(7860, {{"STANDIN_CR_FLOOD", std::to_string(size_t{4} << 30)}});
  const uint32_t pid = spawned.child.pid();
  app.backend.with([&](std::optional<SidecarChild>& slot) { slot = spawned.child; });
  // The lambda is mutable so the captured stream can be moved again into sidecar_event_loop.
  std::thread relay([&app, events = std::move(spawned.events)]() mutable {
    sidecar_event_loop(app, std::move(events), 7860);
  });
  const std::filesystem::path log_file = data_dir() / "logs" / "ollama.log";
  // The stop is sent only once the log has passed 1 MiB, so it arrives in the middle of the flood;
  // the wait gives up after 30 s.
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(log_file, ec);
        return !ec && size > (1u << 20);
      },
      std::chrono::seconds(30)))
      << "the flood reaches the log";

  const auto began = Clock::now();
  kill_backend_state(app, 7860);
  std::printf("[ measured ] stop during the flood: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - began).count());
  // The relay thread is joined before the log is read, so its channel-closed line is already
  // written.
  relay.join();

  const std::string log = launcher_log();
  const std::string pid_text = std::to_string(pid);
  EXPECT_EQ(count_of(log, "kill_backend_child: pid=" + pid_text + " terminado; puerto Some(7860) sin listener y enlazable\n"),
            1u);
  // No WARNING means the stop saw the pid end within its wait, even though the relay had not
  // caught up with the output.
  EXPECT_EQ(count_of(log, "WARNING"), 0u);
  EXPECT_EQ(count_of(log, "sidecar backend: canal de eventos cerrado (proceso terminó?)\n"), 1u);
  EXPECT_FALSE(process_present(pid));
  EXPECT_FALSE(app.backend.copy());
}

TEST(StartBackend, ShutdownDuringTheSpawnStopsTheNewChildAndStartsNothing) {
  TempHome home;
  App app;
  // With shutdown set before the call, start_backend spawns the child, then stops it and returns
  // false without starting a relay.
  app.shutdown.store(true, std::memory_order_release);

  EXPECT_FALSE(start_backend(app, testing::standin_backend_path(), 7860, {{"PORT", "7860"}}));

  EXPECT_FALSE(app.backend.copy()) << "the child is never left in BackendState";
  EXPECT_TRUE(app.pending_stops.copy().empty());
  std::string log = launcher_log();
  const std::string opening = "kill_backend_child: terminando sidecar backend (pid=";
  ASSERT_TRUE(log.starts_with(opening)) << log;
  // std::stoul reads the digits after the opening and stops at the closing parenthesis.
  const auto pid = static_cast<uint32_t>(std::stoul(log.substr(opening.size())));
  EXPECT_TRUE(log.ends_with("kill_backend_child: OK\n")) << log;
  EXPECT_EQ(count_of(log, "sidecar backend: canal de eventos cerrado"), 0u) << "no relay task ran: " << log;
  EXPECT_FALSE(process_present(pid));
  // Nothing accepts on 7860, which shows the stopped child never went on to serve.
  EXPECT_FALSE(testing::port_accepts(7860));
}

// The stand-in backend checks the eight variables as the backend reads them:
// the launcher's set passes, and each kind of slip fails its health check.
TEST(BackendEnvironment, EightVariablesTheBackendAccepts) {
  TempHome home;
  // The names and their order are fixed by this comparison, so adding, removing or reordering a
  // variable changes this test.
  const EnvVars promised = backend_environment(7860, select_model());
  std::vector<std::string> names;
  for (const auto& [name, value] : promised) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"PORT", "DATA_DIR", kLauncherMarkerVar, "PYTHONIOENCODING", "OLLAMA_URL",
                                             "OLLAMA_HOST", "OLLAMA_MODELS", "OLLAMA_MODEL"}));

  // The helper returns the health reply as status plus body. It then kills the child and drains
  // the events until the stream ends, so that the next case can bind 7860 again.
  auto health_under = [](const EnvVars& env) -> std::string {
    auto spawned = spawn_sidecar(testing::standin_backend_path(), env, new_owner_mark().value());
    if (!spawned) return "spawn: " + spawned.error();
    std::string answer = "no answer";
    if (testing::wait_until_accepts(7860)) {
      httplib::Client client("127.0.0.1", 7860);
      if (auto reply = client.Get("/api/health")) answer = std::to_string(reply->status) + " " + reply->body;
    }
    (void)spawned->child.kill();
    while (spawned->events.next()) {
    }
    return answer;
  };
  EXPECT_EQ(health_under(promised), "200 ok");

  // The helper renames and resets the matching entry. A rename removes the original variable,
  // which is why a renamed marker or OLLAMA_HOST is reported as unset.
  auto with = [&](const std::string& name, const std::string& new_name, const std::string& value) {
    EnvVars changed = promised;
    for (auto& [n, v] : changed) {
      if (n == name) {
        n = new_name;
        v = value;
      }
    }
    return changed;
  };
  const std::string data = lossy_utf8(data_dir().string());
  const std::string models = lossy_utf8(models_dir().string());
  struct Case {
    EnvVars env;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {with("DATA_DIR", "DATA_DIR", data + "/"), "DATA_DIR=" + data + "/ (expected " + data + ")"},
      {with(kLauncherMarkerVar, "LARKSPUR_DESKTOP_APP", "1"), "LARKSPUR_DESKTOP unset (expected 1)"},
      {with("PYTHONIOENCODING", "PYTHONIOENCODING", "utf8"), "PYTHONIOENCODING=utf8 (expected utf-8)"},
      {with("OLLAMA_URL", "OLLAMA_URL", "http://localhost:11434"),
       "OLLAMA_URL=http://localhost:11434 (expected http://127.0.0.1:11434)"},
      {with("OLLAMA_HOST", "OLLAMA_HOSTNAME", "127.0.0.1:11434"), "OLLAMA_HOST unset (expected 127.0.0.1:11434)"},
      {with("OLLAMA_MODELS", "OLLAMA_MODELS", data), "OLLAMA_MODELS=" + data + " (expected " + models + ")"},
      {with("OLLAMA_MODEL", "OLLAMA_MODEL", "other:1b"), "OLLAMA_MODEL=other:1b (expected " + select_model() + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(health_under(c.env), "500 sidecar environment: " + c.reason);
}

// Each worker thread leaves a mark of its own once a backend answers on the
// port: the health watchdog opens the splash page, the readiness probe finds
// the interface ready, the model bootstrap begins at once.
void expect_the_three_threads_after(const Result<std::string>& sidecar, const std::string& log_line,
                                    const std::string& warning) {
  TempHome home;
  // Should a worker thread not end, it must not outlive its values: they are
  // never destroyed (held from a list that is never destroyed either, so the
  // leak checker sees them as reachable), however often the case runs.
  struct HookValues {
    FakeShell shell;
    App app;
  };
  // Each call adds one entry to the list, so repeated runs never reuse values that a thread left
  // behind might still touch.
  static auto& kept = *new std::vector<std::unique_ptr<HookValues>>;
  HookValues& values = *kept.emplace_back(std::make_unique<HookValues>());
  FakeShell& shell = values.shell;
  App& app = values.app;
  app.shell = &shell;
  auto before = Clock::now();
  // navigated is set true here so the test can see setup_hook reset it to false.
  app.navigated.with([](bool& navigated) { navigated = true; });
  // Each entry under /proc/self/task is one thread of this process, so the count shows when the
  // threads started by setup_hook have ended.
  auto threads = [] {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return std::distance(tasks, std::filesystem::directory_iterator());
  };
  const auto threads_before = threads();

  setup_hook(app, sidecar);

  EXPECT_GE(app.bootstrap_started.copy(), before);
  EXPECT_FALSE(app.navigated.copy());
  // A backend port is chosen and registered even though the sidecar failed to start, so the worker
  // threads have a port to probe.
  ASSERT_TRUE(app.backend_port.get());
  const uint16_t port = *app.backend_port.get();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(app.backend.copy());
  // The loopback server plays the backend on that port, with the health, desktop-ui and root
  // routes that the three threads ask for.
  testing::LoopbackServer backend(
      [](httplib::Server& server) {
        server.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
        server.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) {
          r.set_content(R"({"indexExists": true})", "application/json");
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& r) {
          r.set_content("<!DOCTYPE html><html></html>", "text/html");
        });
      },
      port);
  ASSERT_TRUE(backend.bound());
  for (const std::string& mark : {"abriendo splash same-origin: " + address + "/__splash/\n",
                                  std::string("sidecar listo: health 200 + HTML en /\n"),
                                  "== " + app_config().productName + ": bootstrap Ollama portable (sin MSI, sin reinicio) ==\n"}) {
    EXPECT_TRUE(testing::eventually([&] { return count_of(launcher_log(), mark) == 1; }, std::chrono::seconds(10)))
        << mark << launcher_log();
  }
  app.shutdown.store(true, std::memory_order_release);  // lets the started threads end early
  backend.stop();
  // Ended before this HOME goes away, so nothing of them writes below another one.
  EXPECT_TRUE(testing::eventually([&] { return threads() == threads_before; }, std::chrono::seconds(30)));

  std::string log = launcher_log();
  // The log must open with the port choice, the environment line and then the failure line for
  // this launch, in that order.
  EXPECT_TRUE(log.starts_with("Puerto backend elegido: " + std::to_string(port) + "\n"
                              "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=" + select_model() +
                              " (agentes deben usar este si su modelo no esta)\n" + log_line + "\n"))
      << log;
  auto emitted = shell.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted[0].event, "status");
  // The first event sent to the UI is a warning status with percent -1, no backend URL, and the
  // same message as backendError.
  EXPECT_EQ(emitted[0].payload, R"({"phase":"warning","message":")" + warning +
                                    R"(","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false,)"
                                    R"("backendError":")" + warning + R"("})");
}

TEST(SetupHook, MissingSidecarWarnsAndStartsTheThreadsAllTheSame) {
  // The path does not exist, so the spawn itself fails and reports the operating system's error
  // text.
  expect_the_three_threads_after(std::string("/nonexistent/backend"), "spawn error: No such file or directory",
                                 "No se pudo iniciar el servidor: No such file or directory");
}

TEST(SetupHook, UnresolvableSidecarWarnsAndStartsTheThreadsAllTheSame) {
  // The failure here is a Result error, so nothing is spawned and the error text is logged as the
  // reason the sidecar is missing.
  expect_the_three_threads_after(fail("no executable path"), "sidecar missing: no executable path",
                                 "Backend no encontrado en el instalador: no executable path");
}

}  // namespace
}  // namespace larkspur
