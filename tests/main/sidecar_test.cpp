#include "main/sidecar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "main/config.h"
#include "platform/sysinfo.h"
#include "runtime/locations.h"
#include "support/fake_shell.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::count_of;
using testing::FakeShell;
using testing::listen_on;
using testing::read_launcher_log;
using testing::spawn_standin;
using testing::TempHome;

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

  std::string log = read_launcher_log();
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
  EXPECT_EQ(read_launcher_log(),
            "standin backend listening on 127.0.0.1:7860\n\n"
            "sidecar backend: canal de eventos cerrado (proceso terminó?)\n"
            "kill_backend_child: terminando sidecar backend (pid=" + pid_text + ")\n"
            "kill_backend_child: pid=" + pid_text + " terminado; puerto Some(7860) sin listener y enlazable\n"
            "kill_backend_child: OK\n");
  EXPECT_FALSE(app.backend.copy());
  EXPECT_FALSE(process_present(pid));
}

TEST(StartBackend, ShutdownDuringTheSpawnStopsTheNewChildAndStartsNothing) {
  TempHome home;
  App app;
  app.shutdown.store(true, std::memory_order_release);

  EXPECT_FALSE(start_backend(app, testing::standin_backend_path(), 7860, {{"PORT", "7860"}}));

  EXPECT_FALSE(app.backend.copy()) << "the child is never left in BackendState";
  EXPECT_TRUE(app.pending_stops.copy().empty());
  std::string log = read_launcher_log();
  const std::string opening = "kill_backend_child: terminando sidecar backend (pid=";
  ASSERT_TRUE(log.starts_with(opening)) << log;
  const auto pid = static_cast<uint32_t>(std::stoul(log.substr(opening.size())));
  EXPECT_TRUE(log.ends_with("kill_backend_child: OK\n")) << log;
  EXPECT_EQ(count_of(log, "sidecar backend: canal de eventos cerrado"), 0u) << "no relay task ran: " << log;
  EXPECT_FALSE(process_present(pid));
  EXPECT_FALSE(testing::port_accepts(7860));
}

TEST(SetupHook, MissingSidecarWarnsAndStartsTheThreadsAllTheSame) {
  TempHome home;
  // The worker threads outlive the test body; their values must too (held
  // from statics, so the leak checker sees them as reachable).
  static auto* const shell_held = new FakeShell;
  static auto* const app_held = new App;
  auto& shell = *shell_held;
  auto& app = *app_held;
  app.shell = &shell;
  auto before = Clock::now();
  app.navigated.with([](bool& navigated) { navigated = true; });

  setup_hook(app);  // the test executable's folder has no "backend"
  app.shutdown.store(true, std::memory_order_release);  // lets the started threads end early

  EXPECT_GE(app.bootstrap_started.copy(), before);
  EXPECT_FALSE(app.navigated.copy());
  EXPECT_EQ(app.backend_port.get(), std::optional<uint16_t>(7860));
  EXPECT_FALSE(app.backend.copy());
  std::string log = read_launcher_log();
  EXPECT_TRUE(log.starts_with("Puerto backend elegido: 7860\n"
                              "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=" + select_model() +
                              " (agentes deben usar este si su modelo no esta)\n"
                              "spawn error: No such file or directory\n"))
      << log;
  const std::string warning = "No se pudo iniciar el servidor: No such file or directory";
  auto emitted = shell.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted[0].event, "status");
  EXPECT_EQ(emitted[0].payload, R"({"phase":"warning","message":")" + warning +
                                    R"(","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false,)"
                                    R"("backendError":")" + warning + R"("})");
}

}  // namespace
}  // namespace larkspur
