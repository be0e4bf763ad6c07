#include "runtime/server_stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/process_stop.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/sockets.h"
#include "support/standin_backend.h"
#include "support/temp_home.h"

namespace larkspur {
namespace {

using testing::command;
using testing::launcher_log;
using testing::TempHome;
using testing::wait_until_accepts;

// The runtime server leads a group of its own, and a helper of it left that
// group for a session of its own. Both are stopped; a runtime that was
// already running, though a child of this process in its group, is not, and
// the server's own exit stays with its child handle.
TEST(RuntimeStop, GroupAndWhatCarriesTheMarkAreStoppedAndARuntimeAlreadyRunningIsNot) {
  TempHome home;
  App app;
  auto runtime = [](uint16_t port, const std::string& name, bool marked) {
    auto options = command(testing::standin_backend_path());
    options.env = {{"PORT", std::to_string(port)}, {"STANDIN_CASE", name}, {"STANDIN_ONEFILE", "1"},
                   {"STANDIN_IGNORE_TERM", "1"}, {"STANDIN_SETSID_HELPER", "1"}};
    options.out = StreamMode::Null;
    options.new_process_group = true;
    if (marked) options.mark = new_owner_mark().value();
    return spawn(options);
  };
  const std::string case_name = "runtime-stop";
  auto running = runtime(7863, case_name + "-outside", false);
  ASSERT_TRUE(running);
  auto server = runtime(7862, case_name, true);
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_until_accepts(7862));
  ASSERT_TRUE(wait_until_accepts(7863));
  PendingStop stop = ollama_stop(*server);
  ASSERT_EQ(stop.pid, static_cast<uint32_t>(server->pid()));
  stop.port = 7862;
  add_pending_stop(app, stop);

  kill_ollama_child(app, *server, stop);

  EXPECT_EQ(testing::processes_with_env("STANDIN_CASE", case_name), std::vector<pid_t>{});
  auto status = server->wait();
  ASSERT_TRUE(status) << "the server's exit was left to its handle";
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(testing::port_accepts(7862));
  EXPECT_TRUE(app.pending_stops.copy().empty());
  EXPECT_EQ(launcher_log(),
            "kill_ollama_child: terminando Ollama iniciado por Moorland (pid " + std::to_string(stop.pid) + ")\n" +
                "kill_ollama_child: pid=" + std::to_string(stop.pid) +
                " terminado; puerto Some(7862) sin listener y enlazable\n" + "kill_ollama_child: OK\n");

  EXPECT_EQ(testing::processes_with_env("STANDIN_CASE", case_name + "-outside").size(), 3u)
      << "the runtime already running, its server and its helper";
  EXPECT_TRUE(testing::port_accepts(7863));
  ::kill(-running->pid(), SIGKILL);
  for (pid_t left : testing::processes_with_env("STANDIN_CASE", case_name + "-outside")) ::kill(left, SIGKILL);
  EXPECT_TRUE(running->wait());
}

}  // namespace
}  // namespace larkspur
